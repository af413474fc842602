// Fixed-size arrays with 1-based, column-major element access.
//
// The engine state and the engine's work arrays are all fixed in size.  This
// template lets the numerical code read like its formulas: `l_alpha(j, i)`,
// `a_pos(3, n, m)`.  The first index varies fastest in memory, as in the
// layout the host sees through the block objects.
//
// Bounds are checked when PLYXIS_BOUNDS_CHECK is defined (debug and sanitizer
// builds); release builds compile the check away.
#pragma once

#include <array>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string_view>

namespace plyxis {

#ifdef PLYXIS_BOUNDS_CHECK
[[noreturn]] inline void bounds_failure(int axis, long index, long extent) {
    std::fprintf(stderr, "plyxis: index %ld outside 1..%ld on axis %d\n", index, extent, axis);
    std::abort();
}
#define PLYXIS_CHECK_INDEX(axis, idx, ext)                                              \
    do {                                                                                \
        if ((idx) < 1 || (idx) > (ext)) ::plyxis::bounds_failure((axis), (idx), (ext)); \
    } while (0)
#else
#define PLYXIS_CHECK_INDEX(axis, idx, ext) ((void)0)
#endif

namespace detail {
// Zero-based offset of the 1-based index ix[0..Rank) in a column-major
// array of the extents ext[0..Rank) (the first index fastest).
template <int Rank, class Extents>
constexpr std::size_t column_major_offset(const long* ix, const Extents& ext) {
    std::size_t off = 0, stride = 1;
    for (int a = 0; a < Rank; ++a) {
        PLYXIS_CHECK_INDEX(a, ix[a], long(ext[a]));
        off += std::size_t(ix[a] - 1) * stride;
        stride *= std::size_t(ext[a]);
    }
    return off;
}

template <int... Dims>
struct Extents {
    static constexpr int rank = sizeof...(Dims);
    static constexpr std::array<int, sizeof...(Dims)> dims{Dims...};
    static constexpr std::size_t size = (std::size_t(1) * ... * std::size_t(Dims));

    // Zero-based linear offset of a 1-based, column-major index tuple.
    template <class... I>
    static constexpr std::size_t offset(I... idx) {
        static_assert(sizeof...(I) == sizeof...(Dims), "wrong number of indices");
        const long ix[] = {long(idx)...};
        return column_major_offset<rank>(ix, dims);
    }
};
}  // namespace detail

// A column-major array of T with the extents Dims..., indexed from 1.
// With no extents it is a scalar that still offers data().
template <class T, int... Dims>
struct FArray {
    using value_type = T;
    using extents = detail::Extents<Dims...>;
    static constexpr int rank = extents::rank;
    static constexpr std::size_t size = extents::size;

    T v[size];

    template <class... I>
    constexpr T& operator()(I... idx) {
        return v[extents::offset(idx...)];
    }
    template <class... I>
    constexpr const T& operator()(I... idx) const {
        return v[extents::offset(idx...)];
    }

    T* data() { return v; }
    const T* data() const { return v; }

    void fill(const T& x) {
        for (std::size_t n = 0; n < size; ++n) v[n] = x;
    }
};

// An array of fixed-length texts of N bytes each, blank padded, no
// terminator.  Each text lies contiguously; the texts are in column-major
// order.  operator() gives the first byte of one text.
template <int N, int... Dims>
struct FText {
    using extents = detail::Extents<Dims...>;
    static constexpr int length = N;
    static constexpr int rank = extents::rank;
    static constexpr std::size_t count = extents::size;

    char v[count * std::size_t(N)];

    template <class... I>
    char* operator()(I... idx) {
        return v + extents::offset(idx...) * N;
    }
    template <class... I>
    const char* operator()(I... idx) const {
        return v + extents::offset(idx...) * N;
    }

    // The whole text of a scalar field (rank 0).
    char* text() { return v; }
    const char* text() const { return v; }
    std::string_view view() const { return std::string_view(v, N); }

    char* data() { return v; }
    const char* data() const { return v; }
};

// Store s into the N-byte text at dst: copied up to N bytes, the rest blanks.
inline void set_text(char* dst, int n, std::string_view s) {
    int k = 0;
    for (; k < n && k < int(s.size()); ++k) dst[k] = s[std::size_t(k)];
    for (; k < n; ++k) dst[k] = ' ';
}

// A column-major view onto a caller's buffer whose extents are known only at
// run time (the arrays the host passes in), indexed from 1 like FArray.
template <class T, int Rank>
struct FView {
    T* p;
    long ext[Rank];

    template <class... I>
    T& operator()(I... idx) const {
        static_assert(sizeof...(I) == Rank, "wrong number of indices");
        const long ix[] = {long(idx)...};
        return p[detail::column_major_offset<Rank>(ix, ext)];
    }
};

template <class T, class... E>
FView<T, sizeof...(E)> fview(T* p, E... extents) {
    return FView<T, sizeof...(E)>{p, {long(extents)...}};
}

}  // namespace plyxis
