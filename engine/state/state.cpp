// The engine state record and the descriptors of its fields.
#include "state.h"

namespace plyxis {

// Zero at load (static storage); only the enumeration constants get values.
EngineState state;

namespace {
struct ConstantsAtLoad {
    ConstantsAtLoad() {
        state.consts = Consts{0, 1, 1, 2, 3, 4, 5, 0, 1, 2};
    }
} constants_at_load;

constexpr FieldKind kI = FieldKind::integer, kD = FieldKind::real, kC = FieldKind::complex,
                    kS = FieldKind::text;

const FieldInfo chars1_fields[] = {
    {"a_name", kS, 2, {max_layer_atoms, max_layers, 0}, 4, chars1.a_name.data()},
    {"atom_l", kS, 1, {max_atom_types, 0, 0}, 4, chars1.atom_l.data()},
};

const FieldInfo chars2_fields[] = {
    {"pnt_grp", kS, 0, {0, 0, 0}, 12, chars2.pnt_grp.data()},
};

const FieldInfo logic1_fields[] = {
    {"one_b", kI, 1, {max_layers, 0, 0}, 0, logic1.one_b.data()},
    {"one_occup", kI, 1, {max_layers, 0, 0}, 0, logic1.one_occup.data()},
    {"bs_zero", kI, 2, {max_layers, max_layers, 0}, 0, logic1.bs_zero.data()},
    {"there", kI, 2, {max_layers, max_layers, 0}, 0, logic1.there.data()},
};

const FieldInfo logic2_fields[] = {
    {"only_real", kI, 0, {0, 0, 0}, 0, &logic2.only_real},
    {"same_bs", kI, 0, {0, 0, 0}, 0, &logic2.same_bs},
    {"all_bs_zero", kI, 0, {0, 0, 0}, 0, &logic2.all_bs_zero},
    {"rot_only", kI, 0, {0, 0, 0}, 0, &logic2.rot_only},
    {"cfile", kI, 0, {0, 0, 0}, 0, &logic2.cfile},
    {"dodatdump", kI, 0, {0, 0, 0}, 0, &logic2.dodatdump},
    {"dosymdump", kI, 0, {0, 0, 0}, 0, &logic2.dosymdump},
    {"intp_f", kI, 0, {0, 0, 0}, 0, &logic2.intp_f},
    {"trim_origin", kI, 0, {0, 0, 0}, 0, &logic2.trim_origin},
    {"recrsv", kI, 0, {0, 0, 0}, 0, &logic2.recrsv},
    {"xplcit", kI, 0, {0, 0, 0}, 0, &logic2.xplcit},
    {"rndm", kI, 0, {0, 0, 0}, 0, &logic2.rndm},
    {"inf_thick", kI, 0, {0, 0, 0}, 0, &logic2.inf_thick},
    {"has_l_mirror", kI, 0, {0, 0, 0}, 0, &logic2.has_l_mirror},
    {"h_mirror", kI, 0, {0, 0, 0}, 0, &logic2.h_mirror},
    {"k_mirror", kI, 0, {0, 0, 0}, 0, &logic2.k_mirror},
    {"hk_mirror", kI, 0, {0, 0, 0}, 0, &logic2.hk_mirror},
    {"check_sym", kI, 0, {0, 0, 0}, 0, &logic2.check_sym},
    {"same_rz", kI, 0, {0, 0, 0}, 0, &logic2.same_rz},
    {"any_sharp", kI, 0, {0, 0, 0}, 0, &logic2.any_sharp},
    {"same_layer", kI, 0, {0, 0, 0}, 0, &logic2.same_layer},
    {"finite_width", kI, 0, {0, 0, 0}, 0, &logic2.finite_width},
    {"debug", kI, 0, {0, 0, 0}, 0, &logic2.debug},
};

const FieldInfo integ1_fields[] = {
    {"l_seq", kI, 1, {max_sequence, 0, 0}, 0, integ1.l_seq.data()},
    {"pow", kI, 1, {max_binary_digits, 0, 0}, 0, integ1.pow.data()},
    {"a_type", kI, 2, {max_layer_atoms, max_layers, 0}, 0, integ1.a_type.data()},
    {"l_n_atoms", kI, 1, {max_layers, 0, 0}, 0, integ1.l_n_atoms.data()},
    {"l_symmetry", kI, 1, {max_layers, 0, 0}, 0, integ1.l_symmetry.data()},
    {"l_actual", kI, 1, {max_layers, 0, 0}, 0, integ1.l_actual.data()},
    {"a_number", kI, 2, {max_layer_atoms, max_layers, 0}, 0, integ1.a_number.data()},
    {"e_sf", kI, 1, {max_atom_types, 0, 0}, 0, integ1.e_sf.data()},
};

const FieldInfo integ2_fields[] = {
    {"symgrpno", kI, 0, {0, 0, 0}, 0, &integ2.symgrpno},
    {"no_trials", kI, 0, {0, 0, 0}, 0, &integ2.no_trials},
    {"h_bnd", kI, 0, {0, 0, 0}, 0, &integ2.h_bnd},
    {"k_bnd", kI, 0, {0, 0, 0}, 0, &integ2.k_bnd},
    {"cntrl", kI, 0, {0, 0, 0}, 0, &integ2.cntrl},
    {"max_pow", kI, 0, {0, 0, 0}, 0, &integ2.max_pow},
    {"l_cnt", kI, 0, {0, 0, 0}, 0, &integ2.l_cnt},
    {"full_brd", kI, 0, {0, 0, 0}, 0, &integ2.full_brd},
    {"full_shrp", kI, 0, {0, 0, 0}, 0, &integ2.full_shrp},
    {"sadblock", kI, 0, {0, 0, 0}, 0, &integ2.sadblock},
    {"loglin", kI, 0, {0, 0, 0}, 0, &integ2.loglin},
    {"bitdepth", kI, 0, {0, 0, 0}, 0, &integ2.bitdepth},
    {"rad_type", kI, 0, {0, 0, 0}, 0, &integ2.rad_type},
    {"n_layers", kI, 0, {0, 0, 0}, 0, &integ2.n_layers},
    {"n_actual", kI, 0, {0, 0, 0}, 0, &integ2.n_actual},
    {"blurring", kI, 0, {0, 0, 0}, 0, &integ2.blurring},
    {"n_atoms", kI, 0, {0, 0, 0}, 0, &integ2.n_atoms},
    {"maxsad", kI, 0, {0, 0, 0}, 0, &integ2.maxsad},
};

const FieldInfo consts_fields[] = {
    {"none", kI, 0, {0, 0, 0}, 0, &consts.none},
    {"centro", kI, 0, {0, 0, 0}, 0, &consts.centro},
    {"gauss", kI, 0, {0, 0, 0}, 0, &consts.gauss},
    {"lorenz", kI, 0, {0, 0, 0}, 0, &consts.lorenz},
    {"ps_vgt", kI, 0, {0, 0, 0}, 0, &consts.ps_vgt},
    {"pv_gss", kI, 0, {0, 0, 0}, 0, &consts.pv_gss},
    {"pv_lrn", kI, 0, {0, 0, 0}, 0, &consts.pv_lrn},
    {"x_ray", kI, 0, {0, 0, 0}, 0, &consts.x_ray},
    {"neutrn", kI, 0, {0, 0, 0}, 0, &consts.neutrn},
    {"electn", kI, 0, {0, 0, 0}, 0, &consts.electn},
};

const FieldInfo reals1_fields[] = {
    {"l_alpha", kD, 2, {max_layers, max_layers, 0}, 0, reals1.l_alpha.data()},
    {"l_r", kD, 3, {3, max_layers, max_layers}, 0, reals1.l_r.data()},
    {"l_g", kD, 1, {max_layers, 0, 0}, 0, reals1.l_g.data()},
    {"a_pos", kD, 3, {3, max_layer_atoms, max_layers}, 0, reals1.a_pos.data()},
    {"a_b", kD, 2, {max_layer_atoms, max_layers, 0}, 0, reals1.a_b.data()},
    {"a_occup", kD, 2, {max_layer_atoms, max_layers, 0}, 0, reals1.a_occup.data()},
    {"high_atom", kD, 1, {max_layers, 0, 0}, 0, reals1.high_atom.data()},
    {"low_atom", kD, 1, {max_layers, 0, 0}, 0, reals1.low_atom.data()},
    {"r_b11", kD, 2, {max_layers, max_layers, 0}, 0, reals1.r_b11.data()},
    {"r_b22", kD, 2, {max_layers, max_layers, 0}, 0, reals1.r_b22.data()},
    {"r_b33", kD, 2, {max_layers, max_layers, 0}, 0, reals1.r_b33.data()},
    {"r_b12", kD, 2, {max_layers, max_layers, 0}, 0, reals1.r_b12.data()},
    {"r_b23", kD, 2, {max_layers, max_layers, 0}, 0, reals1.r_b23.data()},
    {"r_b31", kD, 2, {max_layers, max_layers, 0}, 0, reals1.r_b31.data()},
    {"hx_ky", kD, 2, {max_layer_atoms, max_layers, 0}, 0, reals1.hx_ky.data()},
    {"spec", kD, 1, {max_spectrum, 0, 0}, 0, reals1.spec.data()},
    {"brd_spc", kD, 1, {max_spectrum, 0, 0}, 0, reals1.brd_spc.data()},
    {"detune", kD, 2, {max_layers, max_layers, 0}, 0, reals1.detune.data()},
    {"x_sf", kD, 2, {sf_coefficients, max_atom_types, 0}, 0, reals1.x_sf.data()},
};

const FieldInfo reals2_fields[] = {
    {"a_b11", kD, 0, {0, 0, 0}, 0, &reals2.a_b11},
    {"a_b22", kD, 0, {0, 0, 0}, 0, &reals2.a_b22},
    {"a_b33", kD, 0, {0, 0, 0}, 0, &reals2.a_b33},
    {"a_b12", kD, 0, {0, 0, 0}, 0, &reals2.a_b12},
    {"a_b23", kD, 0, {0, 0, 0}, 0, &reals2.a_b23},
    {"a_b31", kD, 0, {0, 0, 0}, 0, &reals2.a_b31},
};

const FieldInfo reals3_fields[] = {
    {"tolerance", kD, 0, {0, 0, 0}, 0, &reals3.tolerance},
    {"max_var", kD, 0, {0, 0, 0}, 0, &reals3.max_var},
    {"max_angle", kD, 0, {0, 0, 0}, 0, &reals3.max_angle},
    {"l_bnd", kD, 0, {0, 0, 0}, 0, &reals3.l_bnd},
    {"l_rz", kD, 0, {0, 0, 0}, 0, &reals3.l_rz},
    {"pi", kD, 0, {0, 0, 0}, 0, &reals3.pi},
    {"pi2", kD, 0, {0, 0, 0}, 0, &reals3.pi2},
    {"rad2deg", kD, 0, {0, 0, 0}, 0, &reals3.rad2deg},
    {"deg2rad", kD, 0, {0, 0, 0}, 0, &reals3.deg2rad},
    {"scaleint", kD, 0, {0, 0, 0}, 0, &reals3.scaleint},
    {"brightness", kD, 0, {0, 0, 0}, 0, &reals3.brightness},
    {"lambda", kD, 0, {0, 0, 0}, 0, &reals3.lambda},
    {"th2_min", kD, 0, {0, 0, 0}, 0, &reals3.th2_min},
    {"th2_max", kD, 0, {0, 0, 0}, 0, &reals3.th2_max},
    {"d_theta", kD, 0, {0, 0, 0}, 0, &reals3.d_theta},
    {"h_start", kD, 0, {0, 0, 0}, 0, &reals3.h_start},
    {"k_start", kD, 0, {0, 0, 0}, 0, &reals3.k_start},
    {"h_end", kD, 0, {0, 0, 0}, 0, &reals3.h_end},
    {"k_end", kD, 0, {0, 0, 0}, 0, &reals3.k_end},
    {"cell_a", kD, 0, {0, 0, 0}, 0, &reals3.cell_a},
    {"cell_b", kD, 0, {0, 0, 0}, 0, &reals3.cell_b},
    {"cell_c", kD, 0, {0, 0, 0}, 0, &reals3.cell_c},
    {"cell_gamma", kD, 0, {0, 0, 0}, 0, &reals3.cell_gamma},
    {"pv_u", kD, 0, {0, 0, 0}, 0, &reals3.pv_u},
    {"pv_v", kD, 0, {0, 0, 0}, 0, &reals3.pv_v},
    {"pv_w", kD, 0, {0, 0, 0}, 0, &reals3.pv_w},
    {"pv_gamma", kD, 0, {0, 0, 0}, 0, &reals3.pv_gamma},
    {"fwhm", kD, 0, {0, 0, 0}, 0, &reals3.fwhm},
    {"mltplcty", kD, 0, {0, 0, 0}, 0, &reals3.mltplcty},
    {"bnds_wt", kD, 0, {0, 0, 0}, 0, &reals3.bnds_wt},
    {"theta1", kD, 0, {0, 0, 0}, 0, &reals3.theta1},
    {"theta2", kD, 0, {0, 0, 0}, 0, &reals3.theta2},
    {"a0", kD, 0, {0, 0, 0}, 0, &reals3.a0},
    {"b0", kD, 0, {0, 0, 0}, 0, &reals3.b0},
    {"c0", kD, 0, {0, 0, 0}, 0, &reals3.c0},
    {"d0", kD, 0, {0, 0, 0}, 0, &reals3.d0},
    {"ab0", kD, 0, {0, 0, 0}, 0, &reals3.ab0},
    {"bc0", kD, 0, {0, 0, 0}, 0, &reals3.bc0},
    {"ca0", kD, 0, {0, 0, 0}, 0, &reals3.ca0},
    {"tiny_inty", kD, 0, {0, 0, 0}, 0, &reals3.tiny_inty},
    {"fatswalla_hk", kD, 0, {0, 0, 0}, 0, &reals3.fatswalla_hk},
};

const FieldInfo reals4_fields[] = {
    {"formfactor", kD, 1, {formfactor_size, 0, 0}, 0, reals4.formfactor.data()},
    {"ffact_scale", kD, 0, {0, 0, 0}, 0, &reals4.ffact_scale},
    {"wa", kD, 0, {0, 0, 0}, 0, &reals4.wa},
    {"wb", kD, 0, {0, 0, 0}, 0, &reals4.wb},
    {"ffhkcnst", kD, 0, {0, 0, 0}, 0, &reals4.ffhkcnst},
    {"ffwdth", kD, 0, {0, 0, 0}, 0, &reals4.ffwdth},
};

const FieldInfo cmplx1_fields[] = {
    {"mat", kC, 2, {max_layers, max_layers, 0}, 0, cmplx1.mat.data()},
    {"mat1", kC, 2, {max_layers, max_layers, 0}, 0, cmplx1.mat1.data()},
    {"l_phi", kC, 2, {max_layers, max_layers, 0}, 0, cmplx1.l_phi.data()},
    {"wavefn", kC, 0, {0, 0, 0}, 0, &cmplx1.wavefn},
};

const BlockInfo blocks[n_blocks] = {
    {"chars1", 2, chars1_fields},
    {"chars2", 1, chars2_fields},
    {"logic1", 4, logic1_fields},
    {"logic2", 23, logic2_fields},
    {"integ1", 8, integ1_fields},
    {"integ2", 18, integ2_fields},
    {"consts", 10, consts_fields},
    {"reals1", 19, reals1_fields},
    {"reals2", 6, reals2_fields},
    {"reals3", 41, reals3_fields},
    {"reals4", 6, reals4_fields},
    {"cmplx1", 4, cmplx1_fields},
};
}  // namespace

const BlockInfo* block_table() { return blocks; }

}  // namespace plyxis
