// The engine state record and the descriptors of its fields.
//
// A descriptor is derived from the field's declared type: its kind, rank,
// extents and text length come from the FArray / FText parameters, so the
// tables below only list each field, in block order, by name.
#include "state.h"

#include <iterator>

namespace plyxis {

// Zero at load (static storage); only the enumeration constants get values.
EngineState state;

namespace {
// Runs during static initialisation. `state` is defined earlier in the same file, so it is already
// set up when this constructor writes to it; moving the object above that definition would lose
// that order.
struct ConstantsAtLoad {
    // The values are matched to the members of Consts by position, so reordering that struct
    // shifts them silently. Numbers repeat between families: centro and gauss are both 1, and none
    // and x_ray are both 0, so a value means something only for the field it is compared with.
    ConstantsAtLoad() { state.consts = Consts{0, 1, 1, 2, 3, 4, 5, 0, 1, 2}; }
} constants_at_load;

// What a field's type says about it: element kind, rank, extents, text
// length.  Scalars first, then the fixed arrays and the texts.
template <class T>
struct Described;
// `logical` is an alias of the same 32-bit type, so flags are described as integers too, and a
// specialisation of their own would be a redefinition. A field whose type has no specialisation
// fails to compile, because the primary template is only declared.
template <>
struct Described<integer> {
    static constexpr FieldKind kind = FieldKind::integer;
};
template <>
struct Described<real> {
    static constexpr FieldKind kind = FieldKind::real;
};
template <>
struct Described<cplx> {
    static constexpr FieldKind kind = FieldKind::complex;
};

// Takes plain scalars; the FArray and FText overloads are more specialised and win for those
// types. The reference matters: the stored address is that of the live field, not of a copy.
template <class T>
FieldInfo describe(const char* name, T& field) {
    return {name, Described<T>::kind, 0, {0, 0, 0}, 0, &field};
}

// Extents fill `dims` from the front and unused axes stay 0: l_alpha gives rank 2 with {20, 20,
// 0}, a_pos gives rank 3 with {3, 200, 20}.
template <class T, int... Dims>
FieldInfo describe(const char* name, FArray<T, Dims...>& field) {
    static_assert(sizeof...(Dims) <= 3, "a field has at most three axes");
    return {name, Described<T>::kind, int(sizeof...(Dims)), {Dims...}, 0, field.data()};
}

// The text length is kept out of the rank and extents: a_name becomes rank 2, {200, 20}, with 4
// bytes per text, while pnt_grp is rank 0 with 12 bytes.
template <int N, int... Dims>
FieldInfo describe(const char* name, FText<N, Dims...>& field) {
    static_assert(sizeof...(Dims) <= 3, "a field has at most three axes");
    return {name, FieldKind::text, int(sizeof...(Dims)), {Dims...}, N, field.data()};
}

// N is deduced from the table, so the field count follows its entries. Only a pointer to the table
// is kept, which therefore needs static storage.
template <std::size_t N>
constexpr BlockInfo block(const char* name, const FieldInfo (&fields)[N]) {
    return {name, int(N), fields};
}

// One descriptor, its name spelled once: the text is the member's own name.
#define FIELD(block, member) describe(#member, block.member)

// Nothing at compile time compares these tables with the structs: a member added there but not
// here still compiles and is simply missing from the descriptors.
const FieldInfo chars1_fields[] = {
    FIELD(chars1, a_name),
    FIELD(chars1, atom_l),
};

const FieldInfo chars2_fields[] = {
    FIELD(chars2, pnt_grp),
};

const FieldInfo logic1_fields[] = {
    FIELD(logic1, one_b),
    FIELD(logic1, one_occup),
    FIELD(logic1, bs_zero),
    FIELD(logic1, there),
};

const FieldInfo logic2_fields[] = {
    FIELD(logic2, only_real),   FIELD(logic2, same_bs),      FIELD(logic2, all_bs_zero), FIELD(logic2, rot_only),
    FIELD(logic2, cfile),       FIELD(logic2, dodatdump),    FIELD(logic2, dosymdump),   FIELD(logic2, intp_f),
    FIELD(logic2, trim_origin), FIELD(logic2, recrsv),       FIELD(logic2, xplcit),      FIELD(logic2, rndm),
    FIELD(logic2, inf_thick),   FIELD(logic2, has_l_mirror), FIELD(logic2, h_mirror),    FIELD(logic2, k_mirror),
    FIELD(logic2, hk_mirror),   FIELD(logic2, check_sym),    FIELD(logic2, same_rz),     FIELD(logic2, any_sharp),
    FIELD(logic2, same_layer),  FIELD(logic2, finite_width), FIELD(logic2, debug),
};

const FieldInfo integ1_fields[] = {
    FIELD(integ1, l_seq),      FIELD(integ1, pow),      FIELD(integ1, a_type),   FIELD(integ1, l_n_atoms),
    FIELD(integ1, l_symmetry), FIELD(integ1, l_actual), FIELD(integ1, a_number), FIELD(integ1, e_sf),
};

const FieldInfo integ2_fields[] = {
    FIELD(integ2, symgrpno),  FIELD(integ2, no_trials), FIELD(integ2, h_bnd),    FIELD(integ2, k_bnd),
    FIELD(integ2, cntrl),     FIELD(integ2, max_pow),   FIELD(integ2, l_cnt),    FIELD(integ2, full_brd),
    FIELD(integ2, full_shrp), FIELD(integ2, sadblock),  FIELD(integ2, loglin),   FIELD(integ2, bitdepth),
    FIELD(integ2, rad_type),  FIELD(integ2, n_layers),  FIELD(integ2, n_actual), FIELD(integ2, blurring),
    FIELD(integ2, n_atoms),   FIELD(integ2, maxsad),
};

const FieldInfo consts_fields[] = {
    FIELD(consts, none),   FIELD(consts, centro), FIELD(consts, gauss), FIELD(consts, lorenz), FIELD(consts, ps_vgt),
    FIELD(consts, pv_gss), FIELD(consts, pv_lrn), FIELD(consts, x_ray), FIELD(consts, neutrn), FIELD(consts, electn),
};

const FieldInfo reals1_fields[] = {
    FIELD(reals1, l_alpha), FIELD(reals1, l_r),     FIELD(reals1, l_g),       FIELD(reals1, a_pos),
    FIELD(reals1, a_b),     FIELD(reals1, a_occup), FIELD(reals1, high_atom), FIELD(reals1, low_atom),
    FIELD(reals1, r_b11),   FIELD(reals1, r_b22),   FIELD(reals1, r_b33),     FIELD(reals1, r_b12),
    FIELD(reals1, r_b23),   FIELD(reals1, r_b31),   FIELD(reals1, hx_ky),     FIELD(reals1, spec),
    FIELD(reals1, brd_spc), FIELD(reals1, detune),  FIELD(reals1, x_sf),
};

const FieldInfo reals2_fields[] = {
    FIELD(reals2, a_b11), FIELD(reals2, a_b22), FIELD(reals2, a_b33),
    FIELD(reals2, a_b12), FIELD(reals2, a_b23), FIELD(reals2, a_b31),
};

// pi, pi2 and the degree factors are ordinary writable fields that start at zero, so code such as
// right_angle depends on them having been set first.
const FieldInfo reals3_fields[] = {
    FIELD(reals3, tolerance),    FIELD(reals3, max_var),  FIELD(reals3, max_angle),  FIELD(reals3, l_bnd),
    FIELD(reals3, l_rz),         FIELD(reals3, pi),       FIELD(reals3, pi2),        FIELD(reals3, rad2deg),
    FIELD(reals3, deg2rad),      FIELD(reals3, scaleint), FIELD(reals3, brightness), FIELD(reals3, lambda),
    FIELD(reals3, th2_min),      FIELD(reals3, th2_max),  FIELD(reals3, d_theta),    FIELD(reals3, h_start),
    FIELD(reals3, k_start),      FIELD(reals3, h_end),    FIELD(reals3, k_end),      FIELD(reals3, cell_a),
    FIELD(reals3, cell_b),       FIELD(reals3, cell_c),   FIELD(reals3, cell_gamma), FIELD(reals3, pv_u),
    FIELD(reals3, pv_v),         FIELD(reals3, pv_w),     FIELD(reals3, pv_gamma),   FIELD(reals3, fwhm),
    FIELD(reals3, mltplcty),     FIELD(reals3, bnds_wt),  FIELD(reals3, theta1),     FIELD(reals3, theta2),
    FIELD(reals3, a0),           FIELD(reals3, b0),       FIELD(reals3, c0),         FIELD(reals3, d0),
    FIELD(reals3, ab0),          FIELD(reals3, bc0),      FIELD(reals3, ca0),        FIELD(reals3, tiny_inty),
    FIELD(reals3, fatswalla_hk),
};

const FieldInfo reals4_fields[] = {
    FIELD(reals4, formfactor), FIELD(reals4, ffact_scale), FIELD(reals4, wa),
    FIELD(reals4, wb),         FIELD(reals4, ffhkcnst),    FIELD(reals4, ffwdth),
};

// wavefn is a single complex value, so it goes through the scalar overload with rank 0.
const FieldInfo cmplx1_fields[] = {
    FIELD(cmplx1, mat),
    FIELD(cmplx1, mat1),
    FIELD(cmplx1, l_phi),
    FIELD(cmplx1, wavefn),
};

#undef FIELD

const BlockInfo blocks[] = {
    block("chars1", chars1_fields), block("chars2", chars2_fields), block("logic1", logic1_fields),
    block("logic2", logic2_fields), block("integ1", integ1_fields), block("integ2", integ2_fields),
    block("consts", consts_fields), block("reals1", reals1_fields), block("reals2", reals2_fields),
    block("reals3", reals3_fields), block("reals4", reals4_fields), block("cmplx1", cmplx1_fields),
};
// Checks the number of entries only; a swapped or repeated block would pass.
static_assert(std::size(blocks) == n_blocks, "one entry per block");
}  // namespace

// The table has no end marker, so callers must stop after n_blocks entries. `describe` is not
// constexpr, so static initialisers in other files must not count on the field entries being
// filled.
const BlockInfo* block_table() { return blocks; }

}  // namespace plyxis
