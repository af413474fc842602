"""The instrument and sample chain: from the engine's intensity to a measured pattern.

``chain`` holds the numbers of a model's instrument, sample and background
parts (``settings``), the physics of each contribution (preferred
orientation, emission lines, zero and displacement, polarisation,
transparency, profile and asymmetry, background) and the internal grid of a
calculation (``plan``).  The data of the parts live in
:mod:`plyxis.model.measurement`.
"""

from ..model.measurement import DOUBLET_RATIO, DOUBLETS, TCH, Background, Instrument, PseudoVoigt, Sample, doublet
from .chain import (
    INTERNAL_STEP,
    KERNEL_REACH,
    MAX_INTERNAL_POINTS,
    MOMENT_BINS,
    PROFILE_STEPS,
    TAIL_ACCURACY,
    Plan,
    Settings,
    apply_march_dollase,
    background_basis,
    chebyshev_basis,
    convolve,
    fixed_background,
    fwhm_and_eta,
    groups_for,
    lp_engine,
    march_dollase,
    phase_pattern,
    plan,
    polarisation_ratio,
    profile_margin,
    pseudo_voigt,
    settings,
    step_mean_bins,
    transparency_spread,
    unbroadened,
    uses_instrument,
)

__all__ = [
    "DOUBLETS",
    "DOUBLET_RATIO",
    "INTERNAL_STEP",
    "KERNEL_REACH",
    "MAX_INTERNAL_POINTS",
    "MOMENT_BINS",
    "PROFILE_STEPS",
    "TAIL_ACCURACY",
    "TCH",
    "Background",
    "Instrument",
    "Plan",
    "PseudoVoigt",
    "Sample",
    "Settings",
    "apply_march_dollase",
    "background_basis",
    "chebyshev_basis",
    "convolve",
    "doublet",
    "fixed_background",
    "fwhm_and_eta",
    "groups_for",
    "lp_engine",
    "march_dollase",
    "phase_pattern",
    "plan",
    "polarisation_ratio",
    "profile_margin",
    "pseudo_voigt",
    "settings",
    "step_mean_bins",
    "transparency_spread",
    "unbroadened",
    "uses_instrument",
]
