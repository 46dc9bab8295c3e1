#!/usr/bin/env python3
"""Times OpenSSL's ML-KEM-1024 through Python `cryptography`, as the baseline for bench_pq.

Prints median microseconds of process CPU time per operation (comparable with the CPU column of
Google Benchmark, and steadier than wall time on a loaded machine) for keygen, encaps (on a loaded
key object) and decaps.
If the installed `cryptography` has no ML-KEM, says the baseline is skipped and exits 0.
"""
import statistics
import sys
import time

try:
    from cryptography.hazmat.primitives.asymmetric import mlkem
except ImportError:
    print("pq_openssl_baseline: cryptography.hazmat.primitives.asymmetric.mlkem not importable; baseline skipped")
    sys.exit(0)


def median_us(fn, batch=200, repetitions=15):
    fn()  # warm up
    samples = []
    for _ in range(repetitions):
        start = time.process_time()
        for _ in range(batch):
            fn()
        samples.append((time.process_time() - start) / batch * 1e6)
    return statistics.median(samples)


def main():
    import cryptography
    try:
        from cryptography.hazmat.backends.openssl.backend import backend
        lib = backend.openssl_version_text()
    except Exception:  # the version text is only informative
        lib = "unknown"
    try:
        private_key = mlkem.MLKEM1024PrivateKey.generate()
    except Exception as exc:  # noqa: BLE001  (an OpenSSL build without ML-KEM)
        print(f"pq_openssl_baseline: ML-KEM-1024 unavailable ({exc}); baseline skipped")
        return
    public_key = private_key.public_key()
    shared, ciphertext = public_key.encapsulate()
    assert private_key.decapsulate(ciphertext) == shared

    # Python call overhead, measured on a call that does no crypto work, for reference.
    overhead = median_us(lambda: public_key, batch=2000)
    print(f"cryptography {cryptography.__version__}, {lib}")
    print(f"python_call_overhead_us {overhead:.2f}")
    print(f"openssl_mlkem1024_keygen_us {median_us(mlkem.MLKEM1024PrivateKey.generate):.2f}")
    print(f"openssl_mlkem1024_encaps_us {median_us(public_key.encapsulate):.2f}")
    print(f"openssl_mlkem1024_decaps_us {median_us(lambda: private_key.decapsulate(ciphertext)):.2f}")


def mldsa87_baseline():
    """OpenSSL's ML-DSA-87 (pure, empty context), the baseline for bench_mldsa.

    OpenSSL signs with fresh randomness (hedged) and the tool signs deterministically; both run the
    same rejection loop, so the times compare. Signing cycles through many messages so the median
    covers the usual spread of rejection rounds.
    """
    try:
        from cryptography.hazmat.primitives.asymmetric import mldsa
        private_key = mldsa.MLDSA87PrivateKey.generate()
    except Exception as exc:  # noqa: BLE001  (no ML-DSA in this cryptography / OpenSSL)
        print(f"pq_openssl_baseline: ML-DSA-87 unavailable ({exc}); baseline skipped")
        return
    public_key = private_key.public_key()
    messages = [bytes([i & 0xFF, i >> 8]) + b"\x5a" * 30 for i in range(4096)]
    counter = iter(range(1 << 62))
    message = b"\x5a" * 32
    signature = private_key.sign(message)
    public_key.verify(signature, message)

    def sign():
        private_key.sign(messages[next(counter) % len(messages)])

    print(f"openssl_mldsa87_keygen_us {median_us(mldsa.MLDSA87PrivateKey.generate):.2f}")
    print(f"openssl_mldsa87_sign_us {median_us(sign):.2f}")
    print(f"openssl_mldsa87_verify_us {median_us(lambda: public_key.verify(signature, message)):.2f}")


if __name__ == "__main__":
    main()
    mldsa87_baseline()
