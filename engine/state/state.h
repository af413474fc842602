// The engine state: one process-wide record of twelve named blocks.
//
// Every engine routine reads and writes these fields directly.  The host sees
// the same memory through the block objects of the module, so names, element
// types, shapes, column-major element order and the order of the fields
// within each block are part of the external interface.
//
// Element types: integer and logical are 32-bit signed (logical: 0 false,
// 1 true as written by the engine, any non-zero value reads as true), real is
// an IEEE double, complex is two doubles (real part first), text of N
// characters is N blank-padded bytes without a terminator.
//
// Transition tables are indexed (following, preceding): l_alpha(j, i) is the
// probability that a layer of type i is followed by one of type j.  The
// stacking matrices mat and mat1 use the transposed order (i, j).  Atom
// tables are indexed (atom, atom set).
#pragma once

#include <complex>
#include <cstdint>

#include "farray.h"

namespace plyxis {

using integer = std::int32_t;
using logical = std::int32_t;
using real = double;
using cplx = std::complex<double>;

// Capacity limits fixed by the shapes of the state.
inline constexpr int max_layers = 20;         // layer types and atom sets
inline constexpr int max_layer_atoms = 200;   // atoms in one atom set
inline constexpr int max_atom_types = 20;     // columns of the scattering-factor table
inline constexpr int max_sequence = 5000;     // layers of an explicit sequence
inline constexpr int max_spectrum = 20001;    // points of a spectrum or image
inline constexpr int formfactor_size = 201;   // crystal-width profile table
inline constexpr int max_binary_digits = 10;  // digits of (layers + 1)
inline constexpr int sf_coefficients = 9;     // scattering-factor coefficients

// Atom names and atom-type labels.
struct Chars1 {
    FText<4, max_layer_atoms, max_layers> a_name;
    FText<4, max_atom_types> atom_l;
};

// Label of the diffraction point group.
struct Chars2 {
    FText<12> pnt_grp;
};

// Per-layer and per-transition flags.
struct Logic1 {
    FArray<logical, max_layers> one_b;
    FArray<logical, max_layers> one_occup;
    FArray<logical, max_layers, max_layers> bs_zero;
    FArray<logical, max_layers, max_layers> there;
};

// Global flags.
struct Logic2 {
    logical only_real;
    logical same_bs;
    logical all_bs_zero;
    logical rot_only;
    logical cfile;
    logical dodatdump;
    logical dosymdump;
    logical intp_f;
    logical trim_origin;
    logical recrsv;
    logical xplcit;
    logical rndm;
    logical inf_thick;
    logical has_l_mirror;
    logical h_mirror;
    logical k_mirror;
    logical hk_mirror;
    logical check_sym;
    logical same_rz;
    logical any_sharp;
    logical same_layer;
    logical finite_width;
    logical debug;
};

// Integer arrays.
struct Integ1 {
    FArray<integer, max_sequence> l_seq;
    FArray<integer, max_binary_digits> pow;
    FArray<integer, max_layer_atoms, max_layers> a_type;
    FArray<integer, max_layers> l_n_atoms;
    FArray<integer, max_layers> l_symmetry;
    FArray<integer, max_layers> l_actual;
    FArray<integer, max_layer_atoms, max_layers> a_number;
    FArray<integer, max_atom_types> e_sf;
};

// Integer scalars.
struct Integ2 {
    integer symgrpno;
    integer no_trials;
    integer h_bnd;
    integer k_bnd;
    integer cntrl;
    integer max_pow;
    integer l_cnt;
    integer full_brd;
    integer full_shrp;
    integer sadblock;
    integer loglin;
    integer bitdepth;
    integer rad_type;
    integer n_layers;
    integer n_actual;
    integer blurring;
    integer n_atoms;
    integer maxsad;
};

// Enumeration constants.  Routines compare against these fields, never
// against literal numbers, so a host that rewrites them changes the engine's
// reading of every field of that family.
struct Consts {
    integer none;
    integer centro;
    integer gauss;
    integer lorenz;
    integer ps_vgt;
    integer pv_gss;
    integer pv_lrn;
    integer x_ray;
    integer neutrn;
    integer electn;
};

// Real arrays.
struct Reals1 {
    FArray<real, max_layers, max_layers> l_alpha;
    FArray<real, 3, max_layers, max_layers> l_r;
    FArray<real, max_layers> l_g;
    FArray<real, 3, max_layer_atoms, max_layers> a_pos;
    FArray<real, max_layer_atoms, max_layers> a_b;
    FArray<real, max_layer_atoms, max_layers> a_occup;
    FArray<real, max_layers> high_atom;
    FArray<real, max_layers> low_atom;
    FArray<real, max_layers, max_layers> r_b11;
    FArray<real, max_layers, max_layers> r_b22;
    FArray<real, max_layers, max_layers> r_b33;
    FArray<real, max_layers, max_layers> r_b12;
    FArray<real, max_layers, max_layers> r_b23;
    FArray<real, max_layers, max_layers> r_b31;
    FArray<real, max_layer_atoms, max_layers> hx_ky;
    FArray<real, max_spectrum> spec;
    FArray<real, max_spectrum> brd_spc;
    FArray<real, max_layers, max_layers> detune;
    FArray<real, sf_coefficients, max_atom_types> x_sf;
};

// Common interlayer uncertainty factors.
struct Reals2 {
    real a_b11;
    real a_b22;
    real a_b33;
    real a_b12;
    real a_b23;
    real a_b31;
};

// Real scalars.
struct Reals3 {
    real tolerance;
    real max_var;
    real max_angle;
    real l_bnd;
    real l_rz;
    real pi;
    real pi2;
    real rad2deg;
    real deg2rad;
    real scaleint;
    real brightness;
    real lambda;
    real th2_min;
    real th2_max;
    real d_theta;
    real h_start;
    real k_start;
    real h_end;
    real k_end;
    real cell_a;
    real cell_b;
    real cell_c;
    real cell_gamma;
    real pv_u;
    real pv_v;
    real pv_w;
    real pv_gamma;
    real fwhm;
    real mltplcty;
    real bnds_wt;
    real theta1;
    real theta2;
    real a0;
    real b0;
    real c0;
    real d0;
    real ab0;
    real bc0;
    real ca0;
    real tiny_inty;
    real fatswalla_hk;
};

// Crystal-width broadening: wa and wb.  The powder pattern's lateral-size
// model works from them and the cell alone; the older profile table
// formfactor with ffact_scale and ffwdth is still filled by the preparation
// but read by no pattern, and ffhkcnst is no longer set.  They are kept for
// hosts of the raw module, which see them among the block's fields.
struct Reals4 {
    FArray<real, formfactor_size> formfactor;
    real ffact_scale;
    real wa;
    real wb;
    real ffhkcnst;
    real ffwdth;
};

// Complex work matrices.
struct Cmplx1 {
    FArray<cplx, max_layers, max_layers> mat;
    FArray<cplx, max_layers, max_layers> mat1;
    FArray<cplx, max_layers, max_layers> l_phi;
    cplx wavefn;
};

struct EngineState {
    Chars1 chars1;
    Chars2 chars2;
    Logic1 logic1;
    Logic2 logic2;
    Integ1 integ1;
    Integ2 integ2;
    Consts consts;
    Reals1 reals1;
    Reals2 reals2;
    Reals3 reals3;
    Reals4 reals4;
    Cmplx1 cmplx1;
};

// The one instance.  It lives for the whole process at a fixed address; all
// of it is zero at load except `consts`.
extern EngineState state;

inline Chars1& chars1 = state.chars1;
inline Chars2& chars2 = state.chars2;
inline Logic1& logic1 = state.logic1;
inline Logic2& logic2 = state.logic2;
inline Integ1& integ1 = state.integ1;
inline Integ2& integ2 = state.integ2;
inline Consts& consts = state.consts;
inline Reals1& reals1 = state.reals1;
inline Reals2& reals2 = state.reals2;
inline Reals3& reals3 = state.reals3;
inline Reals4& reals4 = state.reals4;
inline Cmplx1& cmplx1 = state.cmplx1;

// A count read from the state, cut to what its storage holds (0..capacity):
// a loop over it never leaves the table, whatever the host wrote there.
inline int stored_count(int n, int capacity) { return n < 0 ? 0 : (n > capacity ? capacity : n); }
// The counts of the current model, cut to their tables.
inline int layer_count() { return stored_count(integ2.n_layers, max_layers); }
inline int atom_set_count() { return stored_count(integ2.n_actual, max_layers); }
inline int atom_type_count() { return stored_count(integ2.n_atoms, max_atom_types); }
inline int atom_count(int set) { return stored_count(integ1.l_n_atoms(set), max_layer_atoms); }

// The root name of the engine's requests: the symmetry dump is written to
// "<root_name>.sym" and the debug dumps of a request are headed by it.
inline constexpr const char* root_name = "Quorvex";

// Commonly used matrix and vector types of the kernel.
using LayerVec = FArray<cplx, max_layers>;  // one value per layer type
using Mat20 = FArray<cplx, max_layers, max_layers>;

// Field descriptors: what the binding needs to document the blocks and hand
// out array views onto them, without knowing the structs above.
enum class FieldKind : char { integer = 'i', real = 'd', complex = 'D', text = 'S' };

struct FieldInfo {
    const char* name;
    FieldKind kind;
    int rank;      // 0 for a scalar; text length not counted
    int dims[3];   // extents, first index fastest
    int text_len;  // bytes per text element, 0 for numbers
    void* address;
};

struct BlockInfo {
    const char* name;
    int nfields;
    const FieldInfo* fields;
};

inline constexpr int n_blocks = 12;
// The twelve blocks in module order: chars1, chars2, logic1, logic2, integ1,
// integ2, consts, reals1, reals2, reals3, reals4, cmplx1.
const BlockInfo* block_table();

}  // namespace plyxis
