"""A sweep of pairs through the point batch, judged against the closed form.

With equal media (k_m = k_p) the six integrals have a closed form, so the sweep
prints each pair's six values next to the norm-wise relative error it achieved;
then the same sweep over a lossy lower medium, where only the values are shown.
"""

import numpy as np

from quarnel import _near_interface_accel as accel
from quarnel.closed_form import homogeneous_six, normwise_error

RTOL, LAM_MULT, DEPTH, DETOUR = 1e-10, 1.5, 12, 1.0
GX, GW = np.polynomial.legendre.leggauss(16)


def sweep(k_p, k_m, rho, z, zp):
    return accel.near_interface_six_batch(k_p, k_m, rho, z, zp, RTOL, LAM_MULT, DEPTH, DETOUR,
                                          GX, GW)


def show(title, rho, z, zp, six, err=None):
    print(title)
    head = f"{'rho':>7} {'z':>5} {'zp':>5}" + "".join(f"{'I' + str(c):>24}" for c in range(6))
    print(head + ("  norm-wise err" if err is not None else ""))
    for i in range(len(rho)):
        vals = "".join(f"{v.real:+.4e}{v.imag:+.4e}j" for v in six[i])
        tail = f"  {err[i]:.1e}" if err is not None else ""
        print(f"{rho[i]:7.2f} {z[i]:5.2f} {zp[i]:5.2f} {vals}{tail}")


def main():
    rho = np.geomspace(0.1, 20.0, 8)
    z = np.full_like(rho, 0.2)
    zp = np.full_like(rho, -0.3)

    k = 1.0
    six = sweep(k, k, rho, z, zp)
    err = normwise_error(six, homogeneous_six(k, rho, z - zp))
    show(f"equal media k = {k}, rtol = {RTOL}", rho, z, zp, six, err)
    print(f"worst norm-wise relative error against the closed form: {err.max():.2e}\n")

    show("lower medium k_m = 3 - 0.5j under k_p = 1", rho, z, zp, sweep(1.0, 3 - 0.5j, rho, z, zp))


if __name__ == "__main__":
    main()
