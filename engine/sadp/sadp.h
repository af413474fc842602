// Selected-area diffraction pattern.
#pragma once

#include "../kernel/kernel.h"

namespace plyxis {

void getsad(IntegFn fn, int view, double& lmax, int& rowlim, const char* root, bool& ok);
// Module routine: prepares the model, samples one reciprocal plane and copies
// the image into sadp (nsadp already checked against max_spectrum).
void pygetsadp(const int* cntrls, int nsadp, double* sadp, int& hklim, double& incr, int& nblk);
// The image of a model already prepared (pygetsadp after its preparation):
// view and the upper bound of l as cntrls(2), cntrls(3); the same outputs;
// true when an image was made.
bool prepared_image(int view, int l_upper, int nsadp, double* sadp, int& hklim, double& incr, int& nblk);

}  // namespace plyxis
