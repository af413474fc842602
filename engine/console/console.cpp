// Console lines, number fields and the symmetry dump channel.
#include "console.h"

#include "../state/state.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace plyxis::console {

namespace {
// The lines of this thread are held here instead of written (see Capture).
thread_local std::string* held = nullptr;
Sink line_sink = nullptr;
void* sink_context = nullptr;
}  // namespace

Capture::Capture(std::string& into) : saved_(held) { held = &into; }
Capture::~Capture() { held = saved_; }

void set_sink(Sink sink, void* context) {
    line_sink = sink;
    sink_context = context;
}

void line(std::string_view text) {
    if (held) {
        held->append(text);
        held->push_back('\n');
        return;
    }
    if (line_sink) {
        line_sink(sink_context, text);
        return;
    }
    std::fwrite(text.data(), 1, text.size(), stdout);
    std::fputc('\n', stdout);
}

void flush() { std::fflush(stdout); }

namespace {

std::string stars(int w) { return std::string(std::size_t(w > 0 ? w : 0), '*'); }

std::string right(std::string s, int w) {
    if (int(s.size()) > w) return stars(w);
    return std::string(std::size_t(w) - s.size(), ' ') + s;
}

// Non-finite values print as words where they fit.
std::string nonfinite(double x, int w) {
    if (std::isnan(x)) return right("NaN", w);
    if (x > 0) return right(w >= 8 ? "Infinity" : "Inf", w);
    return right(w >= 9 ? "-Infinity" : "-Inf", w);
}

// Fixed notation without the field: "-12.345".  The leading zero of a value
// below one may be dropped to fit the field, as formatted output allows.
std::string fixed_fit(double x, int w, int d) {
    char buf[512];
    // '#' keeps the decimal point of a field without decimals ("12346.").
    std::snprintf(buf, sizeof buf, "%#.*f", d, x);
    std::string s(buf);
    if (int(s.size()) == w + 1) {
        if (s.rfind("0.", 0) == 0) s.erase(0, 1);
        else if (s.rfind("-0.", 0) == 0) s.erase(1, 1);
    }
    return s;
}

}  // namespace

std::string iw(long long v, int w) { return right(std::to_string(v), w); }

std::string fw(double x, int w, int d) {
    if (!std::isfinite(x)) return nonfinite(x, w);
    // Values beyond the range of any field are asterisks without formatting.
    if (std::fabs(x) >= 1e300) return stars(w);
    return right(fixed_fit(x, w, d), w);
}

std::string gw(double x, int w, int d) {
    if (!std::isfinite(x)) return nonfinite(x, w);
    if (d < 1) d = 1;
    if (x == 0.0) return right(fixed_fit(0.0, w - 4, d - 1), w - 4) + "    ";
    // Round to d significant digits first: the rounded value decides the form.
    char buf[64];
    std::snprintf(buf, sizeof buf, "%.*e", d - 1, std::fabs(x));
    const char* epos = std::strchr(buf, 'e');
    int e10 = std::atoi(epos + 1);
    int k = e10 + 1;  // digits before the decimal point of the rounded value
    if (k >= 0 && k <= d) {
        return right(fixed_fit(x, w - 4, d - k), w - 4) + "    ";
    }
    // Exponent form 0.DDDDDE+XX.
    std::string digits;
    for (const char* p = buf; p < epos; ++p)
        if (*p != '.') digits += *p;
    int ex = e10 + 1;
    char ebuf[16];
    if (std::abs(ex) <= 99) std::snprintf(ebuf, sizeof ebuf, "E%c%02d", ex < 0 ? '-' : '+', std::abs(ex));
    else std::snprintf(ebuf, sizeof ebuf, "%c%03d", ex < 0 ? '-' : '+', std::abs(ex));
    std::string sign = x < 0 ? "-" : "";
    std::string s = sign + "0." + digits + ebuf;
    if (int(s.size()) == w + 1) s = sign + "." + digits + ebuf;
    return right(s, w);
}

std::string lw(bool b, int w) { return right(b ? "T" : "F", w); }

std::string aw(std::string_view s, int w) {
    std::string out(s.substr(0, std::size_t(w > 0 ? w : 0)));
    if (int(out.size()) < w) out.append(std::size_t(w) - out.size(), ' ');
    return out;
}

Free& Free::operator<<(std::string_view s) {
    s_ += ' ';
    s_.append(s);
    return *this;
}

Free& Free::operator<<(int v) { return *this << static_cast<long long>(v); }

Free& Free::operator<<(long long v) {
    s_ += ' ';
    s_ += std::to_string(v);
    return *this;
}

Free& Free::operator<<(double x) {
    char buf[64];
    std::snprintf(buf, sizeof buf, "%.17g", x);
    s_ += ' ';
    s_ += buf;
    return *this;
}

Free& Free::logical(bool b) {
    s_ += b ? " T" : " F";
    return *this;
}

// The symmetry dump goes to the text file "<root_name>.sym" (the root name
// of the pattern functions) in the current working directory.  The file is
// created, or emptied, by the first line written after a close, so it exists
// only when a dump was asked for, and it is closed where the preparation
// driver ends its symmetry report: each preparation leaves one complete
// file.  The name is fixed; no input chooses a path (the private test module
// alone can move it).  A place that cannot be written loses the dump, not the
// run: one console warning, and the lines up to the next close are dropped.
namespace {
std::FILE* dump_file = nullptr;
bool dump_refused = false;  // opening failed since the last close
std::string& dump_path_storage() {
    static std::string p = std::string(root_name) + ".sym";
    return p;
}
}  // namespace

void set_dump_path(std::string path) { dump_path_storage() = std::move(path); }
const std::string& dump_path() { return dump_path_storage(); }

void dump_line(std::string_view text) {
    if (!dump_file) {
        if (dump_refused) return;
        dump_file = std::fopen(dump_path().c_str(), "w");
        if (!dump_file) {
            dump_refused = true;
            line(" WARNING: cannot write the symmetry dump file " + dump_path() + "; the dump is lost");
            return;
        }
    }
    std::fwrite(text.data(), 1, text.size(), dump_file);
    std::fputc('\n', dump_file);
}

void dump_close() {
    if (dump_file) {
        std::fclose(dump_file);
        dump_file = nullptr;
    }
    dump_refused = false;
}

}  // namespace plyxis::console
