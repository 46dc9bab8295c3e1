<?php

declare(strict_types=1);

namespace Qorm2\Tests;

use PHPUnit\Framework\TestCase;
use Qorm2\Coprocessor;

/**
 * Runs the real qorm2 program next to the library: QORM2_BIN, else the release build
 * of this checkout (build/release/qorm2).
 */
abstract class Qorm2TestCase extends TestCase
{
    private ?string $tempDir = null;

    protected static function binary(): string
    {
        $bin = getenv('QORM2_BIN') ?: __DIR__ . '/../../build/release/qorm2';
        if (!is_file($bin) || !is_executable($bin)) {
            self::fail("qorm2 program not found at $bin: build it first or set QORM2_BIN");
        }
        return $bin;
    }

    /**
     * A coprocessor on the program under test (or $binary): with QORM2_PHP_COPROC=files
     * its answers come back through temporary files, the way they do on Windows.
     */
    protected static function coprocessor(?string $binary = null, float $timeout = 10.0): Coprocessor
    {
        return new Coprocessor($binary ?? self::binary(), $timeout, getenv('QORM2_PHP_COPROC') === 'files' ? true : null);
    }

    /**
     * Runs `qorm2 ...$args` in the temporary directory.
     *
     * @param list<string> $args
     * @return array{0: int, 1: string, 2: string} status, standard output, standard error
     */
    protected function qorm2(array $args, string $stdin = ''): array
    {
        $proc = proc_open(array_merge([self::binary()], $args), [0 => ['pipe', 'r'], 1 => ['pipe', 'w'], 2 => ['pipe', 'w']], $pipes, $this->tempDir());
        self::assertIsResource($proc);
        fwrite($pipes[0], $stdin);
        fclose($pipes[0]);
        $out = stream_get_contents($pipes[1]);
        $err = stream_get_contents($pipes[2]);
        fclose($pipes[1]);
        fclose($pipes[2]);
        return [proc_close($proc), $out, $err];
    }

    /** Runs qorm2 and expects success. */
    protected function qorm2Ok(array $args, string $stdin = ''): string
    {
        [$status, $out, $err] = $this->qorm2($args, $stdin);
        self::assertSame(0, $status, 'qorm2 ' . implode(' ', $args) . ' failed: ' . $err);
        return $out;
    }

    /** Runs qorm2, expects status 1, and returns its error line without the line feed. */
    protected function qorm2Error(array $args, string $stdin = ''): string
    {
        [$status, , $err] = $this->qorm2($args, $stdin);
        self::assertSame(1, $status, 'qorm2 ' . implode(' ', $args) . ' should have failed');
        self::assertStringEndsWith("\n", $err);
        return substr($err, 0, -1);
    }

    /**
     * Runs a PHP script with the library loaded, in a process of its own (so that a
     * fatal error cannot end the suite), with the given ini settings.
     *
     * @param array<string, string> $ini
     * @return array{0: int, 1: string, 2: string} status, standard output, standard error
     */
    protected function php(string $code, array $ini = []): array
    {
        $script = $this->write('script-' . bin2hex(random_bytes(4)) . '.php', "<?php\nrequire " . var_export(__DIR__ . '/bootstrap.php', true) . ";\n" . $code);
        // No php.ini: PHP's own defaults (memory_limit 128M, arguments kept in traces).
        $args = [PHP_BINARY, '-n'];
        if (is_file(ini_get('extension_dir') . '/sodium.so')) {
            array_push($args, '-d', 'extension=sodium'); // where ext-sodium is not built in
        }
        foreach ($ini as $name => $value) {
            array_push($args, '-d', "$name=$value");
        }
        $args[] = $script;
        $proc = proc_open($args, [0 => ['file', '/dev/null', 'r'], 1 => ['pipe', 'w'], 2 => ['pipe', 'w']], $pipes, $this->tempDir());
        self::assertIsResource($proc);
        $out = stream_get_contents($pipes[1]);
        $err = stream_get_contents($pipes[2]);
        fclose($pipes[1]);
        fclose($pipes[2]);
        return [proc_close($proc), $out, $err];
    }

    protected function tempDir(): string
    {
        if ($this->tempDir === null) {
            $this->tempDir = sys_get_temp_dir() . '/qorm2-php-' . bin2hex(random_bytes(6));
            mkdir($this->tempDir, 0700);
        }
        return $this->tempDir;
    }

    protected function path(string $name): string
    {
        return $this->tempDir() . '/' . $name;
    }

    protected function write(string $name, string $data): string
    {
        file_put_contents($this->path($name), $data);
        return $this->path($name);
    }

    protected function read(string $name): string
    {
        return (string) file_get_contents($this->path($name));
    }

    protected function tearDown(): void
    {
        if ($this->tempDir !== null) {
            foreach (scandir($this->tempDir) ?: [] as $f) {
                if ($f !== '.' && $f !== '..') {
                    unlink($this->tempDir . '/' . $f);
                }
            }
            rmdir($this->tempDir);
            $this->tempDir = null;
        }
    }

    /** Seals a framed payload of our choosing under $key, as the program would. */
    protected static function craft(string $payload, string $key): string
    {
        $salt = random_bytes(16);
        $nonce = random_bytes(24);
        $aad = 'QORM2|v2|xchacha20poly1305|' . base64_encode($salt);
        $subkey = hash_hkdf('sha256', $key, 32, 'QORM2-CONTAINER-V2', $salt);
        $sealed = sodium_crypto_aead_xchacha20poly1305_ietf_encrypt($payload, $aad, $nonce, $subkey);
        return json_encode(['format' => 'QORM2', 'version' => 2, 'cipher' => 'XChaCha20-Poly1305-IETF', 'kdf' => 'HKDF-SHA256',
            'salt_b64' => base64_encode($salt), 'nonce_b64' => base64_encode($nonce), 'aad' => $aad,
            'padded_bytes' => strlen($payload), 'ciphertext_b64' => base64_encode($sealed)], JSON_UNESCAPED_SLASHES);
    }

    /** A stand-in program: a shell script that replaces the real one. */
    protected function standIn(string $body): string
    {
        $path = $this->write('stand-in', "#!/bin/sh\n" . $body . "\n");
        chmod($path, 0700);
        return $path;
    }

    /** A random source that hands out the given strings in order and checks the lengths asked for. */
    protected static function replay(string ...$values): \Closure
    {
        return static function (int $n) use (&$values): string {
            self::assertNotEmpty($values, "unexpected draw of $n random bytes");
            $next = array_shift($values);
            self::assertSame(strlen($next), $n, 'random draw of unexpected length');
            return $next;
        };
    }

    /**
     * What the program drew for a container it sealed: the time, the padding, the
     * salt and the nonce (and the Argon2id salt of a passphrase container).
     *
     * @return array{ts: int, draws: list<string>}
     */
    protected static function drawsOf(string $containerText, string $masterKey): array
    {
        $c = json_decode($containerText, true);
        $fips = $c['cipher'] === 'AES-256-GCM-FIPS';
        $salt = base64_decode($c['salt_b64']);
        $nonce = base64_decode($c['nonce_b64']);
        $subkey = hash_hkdf($fips ? 'sha384' : 'sha256', $masterKey, 32, $fips ? 'QORM2-FIPS-AES256GCM-V2' : 'QORM2-CONTAINER-V2', $salt);
        $sealed = base64_decode($c['ciphertext_b64']);
        $payload = $fips
            ? openssl_decrypt(substr($sealed, 0, -16), 'aes-256-gcm', $subkey, OPENSSL_RAW_DATA, $nonce, substr($sealed, -16), $c['aad'])
            : sodium_crypto_aead_xchacha20poly1305_ietf_decrypt($sealed, $c['aad'], $nonce, $subkey);
        self::assertIsString($payload);
        $length = unpack('N', $payload)[1];
        $inner = json_decode(substr($payload, 4, $length), true);
        $draws = [];
        if (isset($c['kdf_salt_b64'])) {
            $draws[] = base64_decode($c['kdf_salt_b64']);
        }
        $padding = substr($payload, 4 + $length);
        if ($padding !== '') {
            $draws[] = $padding;
        }
        array_push($draws, $salt, $nonce);
        return ['ts' => $inner['meta']['ts'], 'draws' => $draws];
    }
}
