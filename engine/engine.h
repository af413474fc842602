// Everything the engine offers, for the binding and the private test module.
#pragma once

#include "state/state.h"
#include "console/console.h"
#include "input/input.h"
#include "prepare/prepare.h"
#include "kernel/kernel.h"
#include "symmetry/symmetry.h"
#include "powder/powder.h"
#include "sadp/sadp.h"
#include "broadening/broadening.h"
#include "input/refusal.h"
