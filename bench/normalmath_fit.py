"""Fits the polynomial coefficients of library/include/qelcuda/qelcu_normalmath.hpp.

Each kernel is a polynomial in z (z = s^2 for the logarithm, z = r^2 for sine and cosine)
fitted by the Remez exchange in 60-digit arithmetic, so that the error the kernel adds to
the final result (absolute error of the kernel times its weight) equioscillates. Prints
the coefficients rounded to the working precision and the weighted error before and after
that rounding. Run: python3 bench/normalmath_fit.py (needs mpmath).

  log:  log(1+f) = f - f^2/2 + s (f^2/2 + z P(z)),  s = f / (2 + f), z = s^2,
        z P(z) ~ 2 atanh(s) / s - 2;  the kernel's error counts relative to log ~ 2 s.
  sin:  sin(r) = r + r z S(z),        S(z) ~ (sin(r) / r - 1) / z.
  cos:  cos(r) = 1 - z/2 + z^2 C(z),  C(z) ~ (cos(r) - 1 + z/2) / z^2.
"""
import mpmath as mp

mp.mp.dps = 60


def remez(target, weight, a, b, degree, iterations=30, grid=1500):
    n = degree + 1
    # Chebyshev points as the first reference.
    ref = [(a + b) / 2 - (b - a) / 2 * mp.cos(mp.pi * i / n) for i in range(n + 1)]
    coeffs = None
    for _ in range(iterations):
        rows = []
        rhs = []
        for i, x in enumerate(ref):
            rows.append([x ** k for k in range(n)] + [(-1) ** i / weight(x)])
            rhs.append(target(x))
        sol = mp.lu_solve(mp.matrix(rows), mp.matrix(rhs))
        coeffs = [sol[k] for k in range(n)]
        xs = [a + (b - a) * mp.mpf(i) / grid for i in range(grid + 1)]
        err = [weight(x) * (target(x) - sum(c * x ** k for k, c in enumerate(coeffs))) for x in xs]
        # Local extrema of the weighted error, ends included, alternating in sign.
        ext = [0]
        for i in range(1, grid):
            if (err[i] - err[i - 1]) * (err[i + 1] - err[i]) <= 0:
                ext.append(i)
        ext.append(grid)
        alt = []
        for i in ext:
            if alt and mp.sign(err[i]) == mp.sign(err[alt[-1]]):
                if abs(err[i]) > abs(err[alt[-1]]):
                    alt[-1] = i
            else:
                alt.append(i)
        while len(alt) > n + 1:
            if abs(err[alt[0]]) < abs(err[alt[-1]]):
                alt.pop(0)
            else:
                alt.pop()
        if len(alt) < n + 1:
            break
        ref = [xs[i] for i in alt]
    worst = max(abs(e) for e in err)
    return coeffs, worst


def weighted_error(target, weight, a, b, coeffs, grid=1500):
    xs = [a + (b - a) * mp.mpf(i) / grid for i in range(grid + 1)]
    return max(abs(weight(x) * (target(x) - sum(c * x ** k for k, c in enumerate(coeffs))))
               for x in xs)


def to_float(x):
    import struct
    return struct.unpack("f", struct.pack("f", float(x)))[0]


def hexf(x):
    return float(x).hex()


def log_target(z):
    if z == 0:
        return mp.mpf(2) / 3
    s = mp.sqrt(z)
    return (2 * mp.atanh(s) / s - 2) / z


def log_weight(z):
    # s * z * error against 2 s.
    return z / 2


def sin_target(z):
    if z == 0:
        return -mp.mpf(1) / 6
    r = mp.sqrt(z)
    return (mp.sin(r) / r - 1) / z


def sin_weight(z):
    if z == 0:
        return mp.mpf(0)
    r = mp.sqrt(z)
    return z / (mp.sin(r) / r)


def cos_target(z):
    if z == 0:
        return mp.mpf(1) / 24
    r = mp.sqrt(z)
    return (mp.cos(r) - 1 + z / 2) / z ** 2


def cos_weight(z):
    r = mp.sqrt(z)
    return z ** 2 / mp.cos(r)


def main():
    zlog = (mp.sqrt(2) - 1) / (mp.sqrt(2) + 1)  # s at f = sqrt(2) - 1
    zlog = zlog ** 2 * mp.mpf("1.0001")
    ztrig = (mp.pi / 4) ** 2 * mp.mpf("1.0001")
    kernels = [
        ("log", log_target, log_weight, zlog, {"float": 2, "double": 6}),
        ("sin", sin_target, sin_weight, ztrig, {"float": 3, "double": 5}),
        ("cos", cos_target, cos_weight, ztrig, {"float": 3, "double": 5}),
    ]
    for name, target, weight, zmax, degrees in kernels:
        for prec, degree in degrees.items():
            coeffs, worst = remez(target, weight, zmax * mp.mpf('1e-6'), zmax, degree)
            rounded = [mp.mpf(to_float(c)) if prec == "float" else mp.mpf(float(c)) for c in coeffs]
            after = weighted_error(target, weight, zmax * mp.mpf('1e-6'), zmax, rounded)
            print(f"{name} {prec} degree {degree}: weighted error {mp.nstr(worst, 3)}, "
                  f"rounded {mp.nstr(after, 3)}")
            for k, c in enumerate(rounded):
                text = hexf(c)
                print(f"  c{k} = {text}{'f' if prec == 'float' else ''}  // {mp.nstr(c, 20)}")


if __name__ == "__main__":
    main()
