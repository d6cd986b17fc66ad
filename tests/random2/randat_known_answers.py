#!/usr/bin/env python3
"""Independent computation of the known answers in test_random2_draws.cu.

Plain Python integers, no library code: the SplitMix64 output at position `index` of the
stream seeded by `key` is mix(key + (index + 1) * GAMMA mod 2^64). The derived draws are
computed from their definitions (top bits times a power of two, multiply-and-shift for the
integer range, Box-Muller in double precision with math.log/math.cos). Run it to print
the tables pasted into the test.
"""
import math

M = (1 << 64) - 1
GAMMA = 0x9E3779B97F4A7C15
M1, M2 = 0xBF58476D1CE4E5B9, 0x94D049BB133111EB


def mix(z):
    z = ((z ^ (z >> 30)) * M1) & M
    z = ((z ^ (z >> 27)) * M2) & M
    return z ^ (z >> 31)


def unmix(y):
    """Inverse of mix: the counter value whose mixed output is y."""
    def unxorshift(y, s):
        x = y
        for _ in range(64 // s + 1):
            x = y ^ (x >> s)
        return x
    z = unxorshift(y, 31)
    z = (z * pow(M2, -1, 1 << 64)) & M
    z = unxorshift(z, 27)
    z = (z * pow(M1, -1, 1 << 64)) & M
    return unxorshift(z, 30)


def at(key, index):
    return mix((key + (index + 1) * GAMMA) & M)


def randf(x):   # exact: a 24-bit integer times 2^-24
    return (x >> 40) / float(1 << 24)


def rand(x):    # exact: a 53-bit integer times 2^-53
    return (x >> 11) / float(1 << 53)


def randint(low, high, x):
    return low if high <= low else low + ((x * (high - low)) >> 64)


def randn(key, index):
    x1, x2 = at(key, 2 * index & M), at(key, (2 * index + 1) & M)
    u1 = ((x1 >> 11) + 1) / float(1 << 53)
    u2 = rand(x2)
    return math.cos(u2 * 6.283185307179586) * math.sqrt(-2.0 * math.log(u1))


def randnf(key, index):
    """The float draw's inputs (24-bit uniforms), evaluated in double: within 1e-5 of it."""
    x1, x2 = at(key, 2 * index & M), at(key, (2 * index + 1) & M)
    u1 = ((x1 >> 40) + 1) / float(1 << 24)
    u2 = randf(x2)
    return math.cos(u2 * 2 * math.pi) * math.sqrt(-2.0 * math.log(u1))


def main():
    cases = [(0, 0), (0, 1), (0, 2), (1, 0), (1, 1), (1, 4), (0, 1 << 40), (1, 1 << 40),
             (0xDEADBEEFCAFEF00D, 12345), (M, 0), (0, M), (M, M), (42, (1 << 40) + 7),
             (0x0123456789ABCDEF, 1 << 63)]
    print("// randui64_at: key, index, output")
    for k, i in cases:
        print("    {0x%016XULL, 0x%016XULL, 0x%016XULL}," % (k, i, at(k, i)))

    print("// derived draws: key, index, randf_at * 2^24, rand_at * 2^53, "
          "randint_at(-7, 10), randint_at(0, 100000), randint_at(INT_MIN, INT_MAX), randn_at, "
          "randnf_at")
    for k, i in [(1, 0), (1, 1), (1, 2), (1, 3), (1, 4), (0, 1 << 40), (0xDEADBEEFCAFEF00D, 99)]:
        x = at(k, i)
        print("    {0x%016XULL, 0x%XULL, %du, 0x%XULL, %d, %d, %d, %.17g, %.9g},"
              % (k, i, x >> 40, x >> 11, randint(-7, 10, x), randint(0, 100000, x),
                 randint(-(1 << 31), (1 << 31) - 1, x), randn(k, i), randnf(k, i)))

    # Keys whose output at index 0 is the extreme word 0 or ~0.
    print("// key with randui64_at(key, 0) == 0:  0x%016XULL" % ((unmix(0) - GAMMA) & M))
    print("// key with randui64_at(key, 0) == ~0: 0x%016XULL" % ((unmix(M) - GAMMA) & M))
    assert at((unmix(M) - GAMMA) & M, 0) == M and at((unmix(0) - GAMMA) & M, 0) == 0


if __name__ == "__main__":
    main()
