// The console layer: every message of the engine goes through here.
//
// Message lines go to the process's C-level standard output (file
// descriptor 1), so that Python, C and captured descriptors agree on what was
// written.  The binding flushes before every module call returns.  A host
// that wants the lines in memory instead (the friendly layer's own module)
// installs a sink: while one is installed every line goes to it and nothing
// to the standard output.
//
// Number fields follow the conventions of formatted output:
//   iw(v, w)     integer right-aligned in w columns
//   fw(x, w, d)  fixed notation, w columns, d decimals
//   gw(x, w, d)  general format, w columns, d significant digits
//   lw(b, w)     logical as T or F, right-aligned in w columns
//   aw(s, w)     the first w characters of a text, blank padded
// A number too wide for its field fills the field with asterisks.
//
// The free layout of the diagnostic dumps is built with Free.
#pragma once

#include <string>
#include <string_view>

namespace plyxis::console {

// One message line: the text exactly as given, then a line feed.
void line(std::string_view text);

// While a Capture lives, the lines its thread writes are appended to `into`
// (each followed by a line feed) instead of being written; the rods computed
// on several threads hold their lines this way and have them written in rod
// order.  Captures nest; the innermost one holds.
class Capture {
public:
    explicit Capture(std::string& into);
    ~Capture();
    Capture(const Capture&) = delete;
    Capture& operator=(const Capture&) = delete;

private:
    std::string* saved_;
};

// Flush the standard output (the binding calls this before returning).
void flush();

// A receiver of message lines: called with the line's text (without the line
// feed) and the context given to set_sink.  Lines may come from several
// threads at once; the sink serialises them itself.  A null function
// restores the standard output.  Install or remove a sink only while no
// request runs.
using Sink = void (*)(void* context, std::string_view text);
void set_sink(Sink sink, void* context);

std::string iw(long long v, int w);
std::string fw(double x, int w, int d);
std::string gw(double x, int w, int d);
std::string lw(bool b, int w);
std::string aw(std::string_view s, int w);

// Free-format line builder for the diagnostic dumps: items separated by
// blanks, reals with enough digits to be read back.
class Free {
public:
    Free& operator<<(std::string_view s);
    Free& operator<<(const char* s) { return *this << std::string_view(s); }
    Free& operator<<(int v);
    Free& operator<<(long long v);
    Free& operator<<(double x);
    Free& logical(bool b);
    const std::string& str() const { return s_; }

private:
    std::string s_;
};

// The symmetry dump channel: a second text output, separate from the
// console.  The destination is opened on the first line written after a close
// and closed by dump_close().
void dump_line(std::string_view text);
void dump_close();
// Where the dump goes (see the implementation for the default).
void set_dump_path(std::string path);
const std::string& dump_path();

}  // namespace plyxis::console
