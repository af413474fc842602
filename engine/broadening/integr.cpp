// The console dialogue that integrates the intensity along one rod (h, k)
// between two values of l, stepping in equal steps of the Bragg angle.
//
// Input channel.  integ2.cntrl names the channel the dialogue reads from, as
// a file descriptor number: 0 and 5 both mean the process's standard input
// (descriptor 0), any other non-negative value is taken as a descriptor the
// host has already opened (a file, a pipe, a terminal).  The dialogue reads
// with read(2), one byte at a time up to each line feed, so it never
// consumes input beyond the lines it uses and leaves the descriptor open and
// positioned for whoever reads next.  Lines are held in a bounded buffer; a
// line longer than that is read to its end and counted as unreadable.  A
// negative unit, a read error and end of input all end the dialogue with a
// message and ok false; so do more than max_prompts unusable entries, so the
// prompt loop is bounded even on an endless stream of bad input.
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <string>
#include <utility>

#include <unistd.h>

#include "broadening.h"
#include "../console/console.h"

namespace plyxis {
namespace {

using console::gw;
using console::iw;

constexpr int line_capacity = 512;         // characters kept of one input line
constexpr long entry_byte_limit = 65536;   // bytes read while collecting one entry
constexpr int max_prompts = 1000;          // prompts before the dialogue gives up
constexpr double max_angle_steps = 1.0e7;  // angular steps of one pass

enum class Got { values, unreadable, end, error };

// Reads one line from fd into buf (NUL terminated, at most line_capacity
// characters kept).  Returns the number of bytes consumed, 0 at end of input
// before any byte, -1 on a read error.  overlong is set when the line did
// not fit.  At most budget bytes are read.
long read_line(int fd, char* buf, bool& overlong, long budget) {
    long used = 0;
    int kept = 0;
    int interrupted = 0;
    overlong = false;
    while (used < budget) {
        char c;
        const ssize_t r = ::read(fd, &c, 1);
        if (r < 0) {
            if (errno == EINTR && ++interrupted < 100) continue;
            buf[kept] = '\0';
            return -1;
        }
        if (r == 0) break;
        ++used;
        if (c == '\n') break;
        if (kept < line_capacity) buf[kept++] = c;
        else overlong = true;
    }
    if (used >= budget) overlong = true;
    buf[kept] = '\0';
    return used;
}

bool parse_int(const char* tok, int& v) {
    char* end = nullptr;
    errno = 0;
    const long long x = std::strtoll(tok, &end, 10);
    if (end == tok || *end != '\0' || errno == ERANGE) return false;
    if (x > 2147483647LL || x < -2147483647LL) return false;
    v = int(x);
    return true;
}

// A real in free form: decimal notation, with an exponent letter E or D.
// Values that are not finite are not accepted.
bool parse_real(const char* tok, double& v) {
    char t[64];
    const std::size_t len = std::strlen(tok);
    if (len == 0 || len >= sizeof t) return false;
    for (std::size_t i = 0; i <= len; ++i) {
        char c = tok[i];
        if (c == 'd' || c == 'D') c = 'e';
        if (c == 'x' || c == 'X') return false;
        t[i] = c;
    }
    char* end = nullptr;
    v = std::strtod(t, &end);
    return end != t && *end == '\0' && std::isfinite(v);
}

// Reads two integers and two reals in free form (blanks, tabs or commas
// between them; an entry may run over several lines; the rest of the line
// after the fourth value is ignored).
Got read_entry(int fd, int& h, int& k, double& l0, double& l1) {
    char line[line_capacity + 1];
    char toks[4][64];
    int have = 0;
    long budget = entry_byte_limit;
    while (have < 4) {
        bool overlong = false;
        const long used = read_line(fd, line, overlong, budget);
        if (used < 0) return Got::error;
        if (used == 0) return Got::end;
        budget -= used;
        if (overlong) return Got::unreadable;
        char* p = line;
        while (have < 4) {
            while (*p == ' ' || *p == '\t' || *p == ',' || *p == '\r') ++p;
            if (*p == '\0') break;
            char* start = p;
            while (*p && *p != ' ' && *p != '\t' && *p != ',' && *p != '\r') ++p;
            const std::size_t n = std::size_t(p - start);
            if (n >= sizeof toks[0]) return Got::unreadable;
            std::memcpy(toks[have], start, n);
            toks[have][n] = '\0';
            ++have;
        }
        if (have < 4 && budget <= 0) return Got::unreadable;
    }
    if (!parse_int(toks[0], h) || !parse_int(toks[1], k) || !parse_real(toks[2], l0) || !parse_real(toks[3], l1))
        return Got::unreadable;
    return Got::values;
}

double bragg(double q) {
    double s = reals3.lambda * 0.5 * std::sqrt(q);
    if (s > 1.0) s = 1.0;  // q <= qmax up to rounding
    return std::asin(s);
}

struct Pass {
    int h, k;
    double lo, hi;
};

// Integrates one pass from lo to hi in steps of 0.001 degree of theta,
// adding the (polarisation-weighted) pieces to sum.  False when fn failed
// (ok false) or the step count is unusable.
bool integrate_pass(IntegFn fn, const Pass& p, double qmax, double& sum, bool& ok) {
    const int h = p.h, k = p.k;
    const double th_hi = bragg(recip_q(h, k, p.hi));
    const double th_lo = bragg(recip_q(h, k, p.lo));
    xyphse(h, k);
    pre_mat(h, k);
    const double dth = 0.001 * reals3.deg2rad;
    if (!(th_lo <= th_hi - 1.0e-14)) return true;
    const double steps_d = std::trunc((th_hi - 1.0e-14 - th_lo) / dth) + 1.0;
    if (!(steps_d <= max_angle_steps)) {
        console::line(" INTEGR: " + gw(steps_d, 12, 5) + " angular steps are too many; integration abandoned.");
        ok = false;
        return false;
    }
    const long steps = long(steps_d);
    const double in_plane = recip_q(h, k, 0.0);
    double theta = th_lo;
    double l_prev = p.lo;
    for (long s = 0; s < steps; ++s) {
        const double delta = dth < th_hi - theta ? dth : th_hi - theta;
        const double sn = std::sin(theta + delta);
        double rad = (sn * sn * qmax - in_plane) / reals3.c0;
        if (rad < 0.0) rad = 0.0;
        const double l_next = std::sqrt(rad);
        double x = fn(h, k, l_prev, l_next, ok);
        if (!ok) return false;
        if (integ2.rad_type == consts.x_ray) {
            const double c2 = std::cos(2.0 * (theta + delta * 0.5));
            x = x * (1.0 + c2 * c2) * 0.5;
        }
        sum += x;
        theta += dth;
        l_prev = l_next;
    }
    return true;
}

}  // namespace

// ---------------------------------------------------------------------------
// integr(fn, ok): asks for h, k, l0, l1 on the console and reads them from
// the channel integ2.cntrl (see the top of this file), then integrates the
// intensity of rod (h, k) from l0 to l1 with fn (glq16 or aglq16), in steps
// of 0.001 degree of the Bragg angle, weighting each step by the X-ray
// polarisation factor at its centre angle, and writes the sum.
//
// Input rules: l1 = l0 is refused (from a control file, cfile true, l1 is
// moved up by 0.001 degree instead); for electrons the rod (0, 0) may not be
// integrated across l = 0; limits beyond the 180-degree sphere are refused.
// Refused input is answered by a new prompt.  With cfile true the values
// read are echoed.
//
// Negative l is folded through the centre of symmetry, I(h,k,l) =
// I(-h,-k,-l): a range below zero becomes (-h,-k) over -l1..-l0, a range
// across zero becomes (-h,-k) over 0..-l0 plus (h,k) over 0..l1.  A
// descending pair is first put in ascending order, so l0 > 0 > l1 integrates
// the same range as l1, l0 (the angular stepping assumes l >= 0 and would
// otherwise give a wrong sum).
//
// ok is true after the sum was written; false after a failure of fn (at once,
// without the sum), at end of input, on a read error, an illegal unit, an
// unusable wavelength, metric or angle step, or after max_prompts refused
// entries.
void integr(IntegFn fn, bool& ok) {
    const int unit = integ2.cntrl;
    if (unit < 0) {
        console::line(" INTEGR: Illegal input unit " + std::to_string(unit) + "; integration abandoned.");
        ok = false;
        return;
    }
    const int fd = (unit == 5) ? 0 : unit;
    const double lambda = reals3.lambda;
    if (!(lambda > 0.0) || !std::isfinite(lambda) || !(reals3.c0 > 0.0) || !std::isfinite(reals3.c0) ||
        !(reals3.deg2rad > 0.0) || !std::isfinite(reals3.deg2rad)) {
        console::line(" INTEGR: Wavelength, metric or angle conversion not usable (lambda = " + gw(lambda, 12, 5) +
                      ", c0 = " + gw(reals3.c0, 12, 5) + "); integration abandoned.");
        ok = false;
        return;
    }
    const double qmax = (2.0 / lambda) * (2.0 / lambda);
    const bool cfile = logic2.cfile != 0;

    for (int attempt = 0; attempt < max_prompts; ++attempt) {
        console::line(" Enter h, k, l0, l1");
        console::flush();
        int h = 0, k = 0;
        double l0 = 0.0, l1 = 0.0;
        const Got got = read_entry(fd, h, k, l0, l1);
        if (got == Got::end) {
            console::line(" INTEGR: End of input; integration abandoned.");
            ok = false;
            return;
        }
        if (got == Got::error) {
            console::line(" INTEGR: Cannot read from input unit " + std::to_string(unit) + ": " + std::strerror(errno) +
                          "; integration abandoned.");
            ok = false;
            return;
        }
        if (got == Got::unreadable) continue;

        if (cfile) console::line(std::string(" ") + iw(h, 3) + iw(k, 3) + gw(l0, 12, 5) + gw(l1, 12, 5));
        if (l1 == l0) {
            console::line(" Illegal input: l1 equals l0");
            if (!cfile) continue;
            l1 = l0 + 0.001 * reals3.deg2rad;
            console::line(" l1 is set to " + gw(l1, 15, 8));
        }
        if (h == 0 && k == 0 && integ2.rad_type == consts.electn && l0 * l1 <= 0.0) {
            console::line(" Cannot integrate across the origin for electron radiation");
            console::line(" Re-enter. . .");
            continue;
        }
        bool beyond = false;
        for (double l : {l0, l1}) {
            if (recip_q(h, k, l) > qmax) {
                std::string text = " ";
                text += iw(h, 3);
                text += iw(k, 3);
                text += gw(l, 12, 5);
                text += " exceeds 180 degree scattering angle!";
                console::line(text);
                beyond = true;
            }
        }
        if (beyond) continue;

        double a = l0, b = l1;
        if (a > b) std::swap(a, b);
        Pass passes[2];
        int np = 0;
        if (a <= 0.0 && b <= 0.0) {
            passes[np++] = {-h, -k, -b, -a};
        } else if (a < 0.0 && 0.0 < b) {
            passes[np++] = {-h, -k, 0.0, -a};
            passes[np++] = {h, k, 0.0, b};
        } else {
            passes[np++] = {h, k, a, b};
        }
        ok = true;
        double sum = 0.0;
        for (int i = 0; i < np; ++i) {
            Pass& p = passes[i];
            if (p.lo > p.hi) std::swap(p.lo, p.hi);
            if (!integrate_pass(fn, p, qmax, sum, ok)) return;
        }
        console::line(" Integrated intensity = " + gw(sum, 15, 8));
        return;
    }
    console::line(" INTEGR: " + std::to_string(max_prompts) + " entries refused; integration abandoned.");
    ok = false;
}

}  // namespace plyxis
