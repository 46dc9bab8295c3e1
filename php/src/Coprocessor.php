<?php

declare(strict_types=1);

namespace Qorm2;

use Qorm2\Internal\Base64;
use Qorm2\Internal\Memory;
use Qorm2\Internal\Secret;

/**
 * The qorm2 coprocessor: each call starts `qorm2 pq-coproc` (with proc_open and an
 * argument array, never a shell), writes one JSON request, closes the program's
 * standard input and reads its one-line answer within the timeout.
 *
 * Keys, ciphertexts, signatures and messages are raw binary strings here; the
 * base64 of the protocol stays inside this class.
 *
 * The answer comes back through pipes, or on Windows through temporary files of
 * this user (see the constructor).
 *
 * Failures: ProgramException when the program cannot be started or does not answer
 * as the protocol says (a crash, a signal, text on standard error, no JSON line, an
 * exit status that does not fit the answer, more than 1 MiB of output);
 * TimeoutException when it does not answer in time (it is killed);
 * OperationRefusedException with the program's "error" text when it refuses the
 * request; a Qorm2Exception when memory_limit leaves no room for the request.
 */
class Coprocessor
{
    /** The most a program may write: the largest answer (keygen_dsa) is about 10 KB. */
    private const MAX_OUTPUT = 1 << 20;

    private string $binary;
    private float $timeout;
    private bool $outputToFiles;

    /**
     * @param string $binary path of the qorm2 program, or a bare name looked up in PATH's
     *        absolute directories
     * @param float $timeout seconds to wait for each answer
     * @param ?bool $outputToFiles how the answer comes back: null (the default) through
     *        temporary files on Windows, where process pipes cannot be waited on, and
     *        through pipes elsewhere; true through temporary files everywhere (the way
     *        the Windows path is tested elsewhere), false through pipes
     */
    public function __construct(string $binary = 'qorm2', float $timeout = 10.0, ?bool $outputToFiles = null)
    {
        if ($timeout <= 0) {
            throw new \InvalidArgumentException('timeout must be positive');
        }
        if ($outputToFiles === false && PHP_OS_FAMILY === 'Windows') {
            throw new \InvalidArgumentException('process pipes cannot be waited on in time on Windows');
        }
        $this->binary = $binary;
        $this->timeout = $timeout;
        $this->outputToFiles = $outputToFiles ?? PHP_OS_FAMILY === 'Windows';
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
    public function decapsHybrid(#[\SensitiveParameter] string $xSec, #[\SensitiveParameter] string $mlSec, string $ephPub, string $ctPq): string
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
    public function signDsa(#[\SensitiveParameter] string $secretKey, string $message): string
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
    private function call(#[\SensitiveParameter] array $request, array $expect): array
    {
        $op = $request['op'];
        Memory::reserve(array_sum(array_map('strlen', $request)) + 32 * count($request));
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
    private function answer(string $op, int $status, #[\SensitiveParameter] string $stdout, string $stderr, array $expect): array
    {
        if ($stderr !== '') {
            throw new ProgramException(sprintf('qorm2 pq-coproc wrote to standard error (exit status %d): %s', $status, rtrim($stderr)));
        }
        if ($stdout === '' || strpos($stdout, "\n") !== strlen($stdout) - 1) {
            throw new ProgramException(sprintf('qorm2 pq-coproc gave no answer line (exit status %d)', $status));
        }
        $resp = json_decode($stdout, true, 4);
        $out = [];
        $ok = false;
        try {
            if (!is_array($resp) || !is_bool($resp['ok'] ?? null)) {
                throw new ProgramException(sprintf('qorm2 pq-coproc answered something that is not a response (exit status %d)', $status));
            }
            if ($status !== ($resp['ok'] ? 0 : 1)) {
                throw new ProgramException(sprintf('qorm2 pq-coproc ended with status %d after answering ok=%s', $status, $resp['ok'] ? 'true' : 'false'));
            }
            if (!$resp['ok']) {
                throw new OperationRefusedException(is_string($resp['error'] ?? null) ? $resp['error'] : 'refused without a message');
            }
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
                unset($text);
                if ($bytes === null || strlen($bytes) !== $length) {
                    throw new ProgramException(sprintf('qorm2 pq-coproc answered %s without a valid "%s"', $op, $key));
                }
                $out[$key] = $bytes;
                unset($bytes);
            }
            $ok = true;
            return $out;
        } finally {
            // The answer's texts hold the secret keys and shared keys in base64.
            if (is_array($resp)) {
                self::wipeAll($resp);
            }
            if (!$ok) {
                self::wipeAll($out);
            }
        }
    }

    /** @param array<string, mixed> $values */
    private static function wipeAll(#[\SensitiveParameter] array &$values): void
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
    private function run(#[\SensitiveParameter] string $request): array
    {
        $path = $this->resolve();
        return $this->outputToFiles ? $this->runWithFiles($path, $request) : $this->runWithPipes($path, $request);
    }

    /**
     * POSIX: the request goes in and the answer comes out through pipes, all three
     * waited on at once with stream_select().
     *
     * @return array{0: int, 1: string, 2: string}
     */
    private function runWithPipes(string $path, #[\SensitiveParameter] string $request): array
    {
        $pipes = [];
        $proc = @proc_open([$path, 'pq-coproc'], [0 => ['pipe', 'r'], 1 => ['pipe', 'w'], 2 => ['pipe', 'w']], $pipes);
        if (!is_resource($proc)) {
            throw new ProgramException(sprintf('cannot start %s: %s', $path, error_get_last()['message'] ?? 'proc_open failed'));
        }
        $deadline = microtime(true) + $this->timeout;
        try {
            foreach ($pipes as $pipe) {
                stream_set_blocking($pipe, false);
            }
            // Read straight into our strings: no stream buffer keeps a copy of the answer.
            stream_set_read_buffer($pipes[1], 0);
            stream_set_read_buffer($pipes[2], 0);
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
                    $piece = substr($request, $written, 65536);
                    $n = @fwrite($pipes[0], $piece);
                    Secret::wipe($piece);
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
                        Secret::wipe($chunk);
                        if (strlen($outputs[$fd]) > self::MAX_OUTPUT) {
                            $this->kill($proc);
                            Secret::wipe($outputs[1]);
                            throw self::tooMuchOutput();
                        }
                    }
                }
            }
            // Both outputs are closed: the program is ending; wait for its status.
            $status = $this->waitForExit($proc, $deadline, 'did not exit', null);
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

    /**
     * Windows, where stream_select() cannot wait on process pipes: the request goes
     * in through a pipe, so keys on their way in never reach a disk; the answer and
     * standard error go to two temporary files of this user, and the time limit is
     * kept by watching the process. A file that held an answer is overwritten with
     * zeros, emptied and deleted as soon as it has been read.
     *
     * @return array{0: int, 1: string, 2: string}
     */
    private function runWithFiles(string $path, #[\SensitiveParameter] string $request): array
    {
        $files = [];
        try {
            foreach ([1, 2] as $fd) {
                // Created by this user for this user only (0600 on POSIX; on Windows,
                // in the user's own temporary folder); deleted when closed.
                $file = @tmpfile();
                if ($file === false) {
                    throw new ProgramException('cannot create a temporary file for qorm2 pq-coproc: ' . (error_get_last()['message'] ?? 'tmpfile failed'));
                }
                stream_set_read_buffer($file, 0);
                $files[$fd] = $file;
            }
            $pipes = [];
            $proc = @proc_open([$path, 'pq-coproc'], [0 => ['pipe', 'r'], 1 => $files[1], 2 => $files[2]], $pipes);
            if (!is_resource($proc)) {
                throw new ProgramException(sprintf('cannot start %s: %s', $path, error_get_last()['message'] ?? 'proc_open failed'));
            }
            $deadline = microtime(true) + $this->timeout;
            try {
                // A pipe cannot be written without blocking there: the program takes its
                // whole input before anything else, so the write returns once it runs.
                for ($written = 0; $written < strlen($request); $written += $n) {
                    $piece = substr($request, $written, 65536);
                    $n = @fwrite($pipes[0], $piece);
                    Secret::wipe($piece);
                    if ($n === false || $n === 0) {
                        break; // the program went away; its output tells why
                    }
                }
                fclose($pipes[0]);
                $status = $this->waitForExit($proc, $deadline, 'did not answer', $files);
            } finally {
                if (is_resource($pipes[0])) {
                    fclose($pipes[0]);
                }
                proc_close($proc);
            }
            return [$status, self::contents($files[1]), self::contents($files[2])];
        } finally {
            foreach ($files as $file) {
                self::discard($file);
            }
        }
    }

    /**
     * Waits for the program to end, polling, and gives its exit status; kills it at
     * the deadline, or when its output files grow past what an answer can hold.
     *
     * @param resource $proc
     * @param ?array<int, resource> $files
     */
    private function waitForExit($proc, float $deadline, string $late, ?array $files): int
    {
        for ($pause = 1000;; $pause = min(2 * $pause, 20000)) {
            // The first report of the end is the only one that carries the status.
            $info = proc_get_status($proc);
            if (!$info['running']) {
                break;
            }
            if (microtime(true) >= $deadline) {
                $this->kill($proc);
                throw new TimeoutException(sprintf('qorm2 pq-coproc %s within %s s', $late, $this->timeout));
            }
            foreach ($files ?? [] as $file) {
                if ((fstat($file)['size'] ?? 0) > self::MAX_OUTPUT) {
                    $this->kill($proc);
                    throw self::tooMuchOutput();
                }
            }
            usleep((int) min($pause, max(0.0, $deadline - microtime(true)) * 1e6 + 1));
        }
        if ($info['signaled']) {
            throw new ProgramException(sprintf('qorm2 pq-coproc was killed by signal %d', $info['termsig']));
        }
        return $info['exitcode'];
    }

    private static function tooMuchOutput(): ProgramException
    {
        return new ProgramException(sprintf('qorm2 pq-coproc wrote more than %d bytes', self::MAX_OUTPUT));
    }

    /**
     * What the program wrote to a temporary file.
     *
     * @param resource $file
     */
    private static function contents($file): string
    {
        $size = (int) (fstat($file)['size'] ?? 0);
        if ($size > self::MAX_OUTPUT) {
            throw self::tooMuchOutput();
        }
        rewind($file);
        $text = '';
        while (strlen($text) < $size && !feof($file)) {
            $chunk = fread($file, $size - strlen($text));
            if ($chunk === false || $chunk === '') {
                break;
            }
            $text .= $chunk;
            Secret::wipe($chunk);
        }
        return $text;
    }

    /**
     * Overwrites a temporary file with zeros and empties it; closing it deletes it.
     *
     * @param resource $file
     */
    private static function discard($file): void
    {
        $size = (int) (fstat($file)['size'] ?? 0);
        if ($size > 0 && rewind($file)) {
            $zeros = str_repeat("\0", min($size, 1 << 16));
            for ($done = 0; $done < $size; $done += $n) {
                $n = @fwrite($file, $zeros, min(strlen($zeros), $size - $done));
                if ($n === false || $n === 0) {
                    break;
                }
            }
            fflush($file);
            ftruncate($file, 0);
        }
        fclose($file);
    }

    /** @param resource $proc */
    private function kill($proc): void
    {
        proc_terminate($proc, 9);
        // proc_close then reaps it.
    }

    /**
     * The program's path: as given when it names a directory, else the first match in
     * PATH's absolute entries (on Windows, the name with ".exe" unless it has it).
     */
    private function resolve(): string
    {
        $windows = PHP_OS_FAMILY === 'Windows';
        $separators = $windows ? '/\\' : '/';
        if (strpbrk($this->binary, $separators) !== false) {
            if (!is_file($this->binary) || !is_executable($this->binary)) {
                throw new ProgramException(sprintf('qorm2 program not found or not executable: %s', $this->binary));
            }
            return $this->binary;
        }
        $name = $windows && strcasecmp(substr($this->binary, -4), '.exe') !== 0 ? $this->binary . '.exe' : $this->binary;
        foreach (explode(PATH_SEPARATOR, (string) getenv('PATH')) as $dir) {
            $dir = $windows ? trim($dir, '"') : $dir;
            // Only absolute entries: an empty or relative one would name the working
            // directory, which on a server may be a folder of uploads.
            if (!self::isAbsolute($dir)) {
                continue;
            }
            $candidate = rtrim($dir, $separators) . DIRECTORY_SEPARATOR . $name;
            if (is_file($candidate) && is_executable($candidate)) {
                return $candidate;
            }
        }
        throw new ProgramException(sprintf('qorm2 program not found on PATH: %s', $this->binary));
    }

    /** A path from the root: "/..." on POSIX; "C:\..." or "\\server\..." on Windows. */
    private static function isAbsolute(string $dir): bool
    {
        if (PHP_OS_FAMILY === 'Windows') {
            return preg_match('~^(?:[A-Za-z]:[\\\\/]|[\\\\/]{2}[^\\\\/])~', $dir) === 1;
        }
        return str_starts_with($dir, '/');
    }
}
