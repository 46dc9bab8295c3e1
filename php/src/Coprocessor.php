<?php

declare(strict_types=1);

namespace Qorm2;

use Qorm2\Internal\Base64;
use Qorm2\Internal\Secret;

/**
 * The qorm2 coprocessor: each call starts `qorm2 pq-coproc` (with proc_open and an
 * argument array, never a shell), writes one JSON request, closes the program's
 * standard input and reads its one-line answer within the timeout.
 *
 * Keys, ciphertexts, signatures and messages are raw binary strings here; the
 * base64 of the protocol stays inside this class.
 *
 * Failures: ProgramException when the program cannot be started or does not answer
 * as the protocol says (a crash, a signal, text on standard error, no JSON line, an
 * exit status that does not fit the answer); TimeoutException when it does not
 * answer in time (it is killed); OperationRefusedException with the program's
 * "error" text when it refuses the request.
 */
class Coprocessor
{
    private string $binary;
    private float $timeout;

    /**
     * @param string $binary path of the qorm2 program, or a bare name looked up in PATH's
     *        absolute directories
     * @param float $timeout seconds to wait for each answer
     */
    public function __construct(string $binary = 'qorm2', float $timeout = 10.0)
    {
        if ($timeout <= 0) {
            throw new \InvalidArgumentException('timeout must be positive');
        }
        $this->binary = $binary;
        $this->timeout = $timeout;
    }

    /** A fresh hybrid key pair: X25519 (32 + 32 bytes) and ML-KEM-1024 (1568 + 3168 bytes). */
    public function keygenKem(): KemKeyPair
    {
        $r = $this->call(['op' => 'keygen_kem'], ['x25519_pub_b64' => 32, 'x25519_sec_b64' => 32, 'mlkem1024_pub_b64' => 1568, 'mlkem1024_sec_b64' => 3168]);
        try {
            return new KemKeyPair(
                new PublicKey($r['x25519_pub_b64'], $r['mlkem1024_pub_b64']),
                new SecretKey($r['x25519_sec_b64'], $r['mlkem1024_sec_b64']),
            );
        } finally {
            self::wipeAll($r);
        }
    }

    /**
     * Encapsulates to a recipient's X25519 (32 bytes) and ML-KEM-1024 (1568 bytes)
     * public keys.
     *
     * @throws OperationRefusedException "invalid X25519 public key length",
     *         "invalid ML-KEM-1024 public key: ...", or the X25519 low-order error
     */
    public function encapsHybrid(string $xPub, string $mlPub): Encapsulation
    {
        $r = $this->call(['op' => 'encaps_hybrid', 'x25519_pub_b64' => Base64::encode($xPub), 'mlkem1024_pub_b64' => Base64::encode($mlPub)],
            ['eph_x25519_pub_b64' => 32, 'mlkem1024_ct_b64' => 1568, 'shared_key_b64' => 32]);
        try {
            return new Encapsulation($r['eph_x25519_pub_b64'], $r['mlkem1024_ct_b64'], $r['shared_key_b64']);
        } finally {
            self::wipeAll($r);
        }
    }

    /**
     * Decapsulates with the recipient's secret keys; returns the 32-byte shared key.
     * A ciphertext of the right length that was not made for these keys gives a
     * different key, not an error.
     *
     * @throws OperationRefusedException "invalid X25519 key length",
     *         "invalid ML-KEM-1024 private key: ...", "wrong size for ciphertext", or
     *         the X25519 low-order error
     */
    public function decapsHybrid(string $xSec, string $mlSec, string $ephPub, string $ctPq): string
    {
        $r = $this->call(['op' => 'decaps_hybrid', 'x25519_sec_b64' => Base64::encode($xSec), 'mlkem1024_sec_b64' => Base64::encode($mlSec),
            'eph_x25519_pub_b64' => Base64::encode($ephPub), 'mlkem1024_ct_b64' => Base64::encode($ctPq)], ['shared_key_b64' => 32]);
        return $r['shared_key_b64'];
    }

    /** A fresh ML-DSA-87 key pair (2592-byte public key, 4896-byte secret key). */
    public function keygenDsa(): DsaKeyPair
    {
        $r = $this->call(['op' => 'keygen_dsa'], ['mldsa87_pub_b64' => 2592, 'mldsa87_sec_b64' => 4896]);
        try {
            return new DsaKeyPair($r['mldsa87_pub_b64'], $r['mldsa87_sec_b64']);
        } finally {
            self::wipeAll($r);
        }
    }

    /**
     * Signs $message (deterministic ML-DSA-87, empty context); returns the 4627-byte
     * signature.
     *
     * @throws OperationRefusedException "invalid ML-DSA-87 private key: ..."
     */
    public function signDsa(string $secretKey, string $message): string
    {
        $r = $this->call(['op' => 'sign_dsa', 'mldsa87_sec_b64' => Base64::encode($secretKey), 'message_b64' => Base64::encode($message)],
            ['signature_b64' => 4627]);
        return $r['signature_b64'];
    }

    /**
     * True when $signature verifies for $message under $publicKey, false when it does
     * not (a changed byte, a wrong key, a short or malformed signature).
     *
     * @throws OperationRefusedException for a public key that is not 2592 bytes
     *         ("invalid ML-DSA-87 public key: ...")
     */
    public function verifyDsa(string $publicKey, string $message, string $signature): bool
    {
        $r = $this->call(['op' => 'verify_dsa', 'mldsa87_pub_b64' => Base64::encode($publicKey), 'message_b64' => Base64::encode($message),
            'signature_b64' => Base64::encode($signature)], ['valid' => null]);
        return $r['valid'] ?? false;
    }

    /**
     * Runs one request and checks the answer.
     *
     * @param array<string, string> $request
     * @param array<string, ?int> $expect the members of a successful answer and their
     *        decoded lengths ("valid": an optional true)
     * @return array<string, mixed> the decoded members
     */
    private function call(array $request, array $expect): array
    {
        $op = $request['op'];
        $requestText = json_encode($request, JSON_UNESCAPED_SLASHES | JSON_THROW_ON_ERROR);
        self::wipeAll($request);
        try {
            [$status, $stdout, $stderr] = $this->run($requestText);
        } finally {
            Secret::wipe($requestText);
        }
        try {
            return $this->answer($op, $status, $stdout, $stderr, $expect);
        } finally {
            Secret::wipe($stdout);
        }
    }

    /**
     * @param array<string, ?int> $expect
     * @return array<string, mixed>
     */
    private function answer(string $op, int $status, string $stdout, string $stderr, array $expect): array
    {
        if ($stderr !== '') {
            throw new ProgramException(sprintf('qorm2 pq-coproc wrote to standard error (exit status %d): %s', $status, rtrim($stderr)));
        }
        $line = substr($stdout, 0, -1);
        if ($stdout === '' || $stdout[-1] !== "\n" || str_contains($line, "\n")) {
            throw new ProgramException(sprintf('qorm2 pq-coproc gave no answer line (exit status %d)', $status));
        }
        $resp = json_decode($line, true, 4);
        if (!is_array($resp) || !is_bool($resp['ok'] ?? null)) {
            throw new ProgramException(sprintf('qorm2 pq-coproc answered something that is not a response (exit status %d)', $status));
        }
        if ($status !== ($resp['ok'] ? 0 : 1)) {
            throw new ProgramException(sprintf('qorm2 pq-coproc ended with status %d after answering ok=%s', $status, $resp['ok'] ? 'true' : 'false'));
        }
        if (!$resp['ok']) {
            throw new OperationRefusedException(is_string($resp['error'] ?? null) ? $resp['error'] : 'refused without a message');
        }
        $out = [];
        foreach ($expect as $key => $length) {
            if ($length === null) {
                $out[$key] = ($resp[$key] ?? false) === true;
                continue;
            }
            $text = $resp[$key] ?? null;
            try {
                $bytes = is_string($text) ? Base64::decode($text) : null;
            } catch (Qorm2Exception) {
                $bytes = null;
            }
            if ($bytes === null || strlen($bytes) !== $length) {
                throw new ProgramException(sprintf('qorm2 pq-coproc answered %s without a valid "%s"', $op, $key));
            }
            $out[$key] = $bytes;
            unset($text, $bytes);
            Secret::wipe($resp[$key]);
        }
        Secret::wipe($line);
        return $out;
    }

    /** @param array<string, mixed> $values */
    private static function wipeAll(array &$values): void
    {
        foreach (array_keys($values) as $k) {
            if (is_string($values[$k])) {
                Secret::wipe($values[$k]);
            }
        }
    }

    /**
     * Starts the program, feeds the request, and collects its output, standard error
     * and exit status within the timeout.
     *
     * @return array{0: int, 1: string, 2: string}
     */
    private function run(string $request): array
    {
        if (PHP_OS_FAMILY === 'Windows') {
            // stream_select() does not work on proc_open pipes there, and without it
            // the timeout cannot be kept.
            throw new ProgramException('the qorm2 coprocessor is supported on POSIX systems only');
        }
        $path = $this->resolve();
        $pipes = [];
        $proc = @proc_open([$path, 'pq-coproc'], [0 => ['pipe', 'r'], 1 => ['pipe', 'w'], 2 => ['pipe', 'w']], $pipes);
        if (!is_resource($proc)) {
            throw new ProgramException(sprintf('cannot start %s: %s', $path, error_get_last()['message'] ?? 'proc_open failed'));
        }
        $deadline = microtime(true) + $this->timeout;
        try {
            stream_set_blocking($pipes[0], false);
            stream_set_blocking($pipes[1], false);
            stream_set_blocking($pipes[2], false);
            $outputs = [1 => '', 2 => ''];
            $open = [1 => $pipes[1], 2 => $pipes[2]];
            $written = 0;
            $stdinOpen = true;
            while ($open !== [] || $stdinOpen) {
                $remaining = $deadline - microtime(true);
                if ($remaining <= 0) {
                    $this->kill($proc);
                    throw new TimeoutException(sprintf('qorm2 pq-coproc did not answer within %s s', $this->timeout));
                }
                $read = array_values($open);
                $write = $stdinOpen ? [$pipes[0]] : [];
                $except = null;
                $seconds = (int) $remaining;
                $ready = @stream_select($read, $write, $except, $seconds, (int) (($remaining - $seconds) * 1e6));
                if ($ready === false) {
                    continue; // interrupted by a signal
                }
                if ($write !== []) {
                    $n = @fwrite($pipes[0], substr($request, $written, 65536));
                    if ($n === false) {
                        $n = 0; // the program went away; its output tells why
                        $written = strlen($request);
                    }
                    $written += $n;
                    if ($written >= strlen($request)) {
                        fclose($pipes[0]);
                        $stdinOpen = false;
                    }
                }
                foreach ($open as $fd => $pipe) {
                    if (!in_array($pipe, $read, true)) {
                        continue;
                    }
                    $chunk = fread($pipe, 1 << 16);
                    if ($chunk === false || ($chunk === '' && feof($pipe))) {
                        fclose($pipe);
                        unset($open[$fd]);
                    } else {
                        $outputs[$fd] .= $chunk;
                    }
                }
            }
            // Both outputs are closed: the program is ending; wait for its status.
            for (;;) {
                $info = proc_get_status($proc);
                if (!$info['running']) {
                    $status = $info['signaled'] ? 128 + $info['termsig'] : $info['exitcode'];
                    break;
                }
                if (microtime(true) >= $deadline) {
                    $this->kill($proc);
                    throw new TimeoutException(sprintf('qorm2 pq-coproc did not exit within %s s', $this->timeout));
                }
                usleep(1000);
            }
            if ($info['signaled']) {
                throw new ProgramException(sprintf('qorm2 pq-coproc was killed by signal %d', $info['termsig']));
            }
            return [$status, $outputs[1], $outputs[2]];
        } finally {
            foreach ($pipes as $pipe) {
                if (is_resource($pipe)) {
                    fclose($pipe);
                }
            }
            proc_close($proc);
        }
    }

    /** @param resource $proc */
    private function kill($proc): void
    {
        proc_terminate($proc, 9);
        // proc_close then reaps it.
    }

    /** The program's path: as given when it names a directory, else the first match in PATH's absolute entries. */
    private function resolve(): string
    {
        if (str_contains($this->binary, '/')) {
            if (!is_file($this->binary) || !is_executable($this->binary)) {
                throw new ProgramException(sprintf('qorm2 program not found or not executable: %s', $this->binary));
            }
            return $this->binary;
        }
        foreach (explode(PATH_SEPARATOR, (string) getenv('PATH')) as $dir) {
            // Only absolute entries: an empty or relative one would name the working
            // directory, which on a server may be a folder of uploads.
            if (!str_starts_with($dir, '/')) {
                continue;
            }
            $candidate = $dir . '/' . $this->binary;
            if (is_file($candidate) && is_executable($candidate)) {
                return $candidate;
            }
        }
        throw new ProgramException(sprintf('qorm2 program not found on PATH: %s', $this->binary));
    }
}
