"""
A selected-area diffraction image
=================================

The h0l plane of copper with deformation faults: the rods with h - k = 3n
keep sharp spots, the others streak along c* as the fault probability grows.
"""

import matplotlib.pyplot as plt

import plyxis

model = plyxis.example("fcc-deformation-faults")
fig, axes = plt.subplots(1, 2, figsize=(10, 4.5))
for ax, alpha in zip(axes, (0.0, 0.1)):
    model.parameters["alpha"] = alpha
    image = model.selected_area(view=1, l_max=3)
    image.plot(ax=ax, log=True)
    ax.set_title(f"alpha = {alpha}")
fig.tight_layout()
plt.show()
