<?php

declare(strict_types=1);

namespace Qorm2;

use Qorm2\Internal\Base64;
use Qorm2\Internal\Files;
use Qorm2\Internal\Json;
use Qorm2\Internal\Memory;
use Qorm2\Internal\MimeSniff;
use Qorm2\Internal\Secret;
use Qorm2\Internal\Utf8;

/**
 * The sealed container (.qorm2), the format `qorm2 seal` writes and `qorm2 unseal`
 * reads: the file and its metadata as an inner JSON record, length-prefixed, padded
 * with random bytes to a multiple of a bucket, encrypted whole with
 * XChaCha20-Poly1305 under an HKDF-SHA256 subkey of the master key (or, in FIPS
 * mode, AES-256-GCM under an HKDF-SHA384 subkey), in an indented JSON text.
 *
 * Opening runs the program's checks in the program's order and fails with its
 * messages. The subkey, the framed payload and the inner text are wiped on every
 * return.
 */
final class Container
{
    public const DEFAULT_BUCKET = 4096;

    private const MODES = [
        'xchacha' => [
            'cipher' => 'XChaCha20-Poly1305-IETF',
            'kdf' => 'HKDF-SHA256',
            'passphraseKdf' => 'ARGON2ID13+HKDF-SHA256',
            'aadPrefix' => 'QORM2|v2|xchacha20poly1305|',
            'headerMessage' => 'invalid QORM2 header or nonce',
            'nonceSize' => 24,
            'hash' => 'sha256',
            'info' => 'QORM2-CONTAINER-V2',
        ],
        'fips' => [
            'cipher' => 'AES-256-GCM-FIPS',
            'kdf' => 'HKDF-SHA384',
            'passphraseKdf' => 'ARGON2ID13+HKDF-SHA384',
            'aadPrefix' => 'QORM2|v2|aes256gcm-fips|',
            'headerMessage' => 'invalid QORM2-FIPS header or nonce',
            'nonceSize' => 12,
            'hash' => 'sha384',
            'info' => 'QORM2-FIPS-AES256GCM-V2',
        ],
    ];

    private const AUTH_FAILED = 'authentication failed: invalid key, passphrase, or tampered ciphertext';
    private const CONTAINER_FIELDS = [
        'format' => 'string', 'version' => 'int64', 'cipher' => 'string', 'kdf' => 'string',
        'kdf_alg' => 'string', 'kdf_salt_b64' => 'string', 'kdf_opslimit' => 'uint32',
        'kdf_memlimit' => 'uint64', 'salt_b64' => 'string', 'nonce_b64' => 'string', 'aad' => 'string',
        'padded_bytes' => 'int64', 'ciphertext_b64' => 'string',
    ];
    private const DEFAULT_OPS = 2;
    private const DEFAULT_MEM_KIB = 65536;
    private const DEFAULT_MEM_BYTES = 67108864;
    private const ARGON2_MIN_MEM_KIB = 8;
    private const ARGON2_MAX_MEM_KIB = 4 << 20;
    private const ARGON2_MAX_OPS = 64;
    /** Memory x passes for costs read from a container: about 20 s on a small 2-core machine. */
    private const ARGON2_MAX_WORK_KIB = 4 << 20;

    /** @var \Closure(int): string */
    private \Closure $randomBytes;
    /** @var \Closure(): int */
    private \Closure $clock;

    /**
     * @param ?\Closure(int): string $randomBytes the random source (random_bytes by default)
     * @param ?\Closure(): int $clock the time of sealing in Unix seconds (time() by default)
     */
    public function __construct(?\Closure $randomBytes = null, ?\Closure $clock = null)
    {
        $this->randomBytes = $randomBytes ?? static fn (int $n): string => random_bytes($n);
        $this->clock = $clock ?? static fn (): int => time();
    }

    /**
     * Seals $plaintext under a 32-byte master key. $filename is stored as given; a
     * bucket below 256 acts as 256.
     *
     * @return string the container text (no line break at the end)
     * @throws Qorm2Exception for a master key that is not 32 bytes, a payload too
     *         large for memory or for the 4-byte length prefix
     */
    public function seal(#[\SensitiveParameter] string $plaintext, #[\SensitiveParameter] string $masterKey, string $filename, int $bucket = self::DEFAULT_BUCKET, bool $fips = false): string
    {
        self::checkKey($masterKey);
        return $this->sealMode($plaintext, $masterKey, $filename, $bucket, null, $fips);
    }

    /**
     * Seals under a key derived from $passphrase with Argon2id (16-byte random salt,
     * 2 passes, 64 MiB, one lane), recorded in the container's kdf_* fields.
     */
    public function sealWithPassphrase(#[\SensitiveParameter] string $plaintext, #[\SensitiveParameter] string $passphrase, string $filename, int $bucket = self::DEFAULT_BUCKET, bool $fips = false): string
    {
        $salt = ($this->randomBytes)(16);
        $key = self::argon2id($passphrase, $salt, self::DEFAULT_OPS, self::DEFAULT_MEM_KIB);
        try {
            $kdf = ['kdf_alg' => 'ARGON2ID13', 'kdf_salt_b64' => Base64::encode($salt),
                'kdf_opslimit' => self::DEFAULT_OPS, 'kdf_memlimit' => self::DEFAULT_MEM_BYTES];
            return $this->sealMode($plaintext, $key, $filename, $bucket, $kdf, $fips);
        } finally {
            Secret::wipe($key);
        }
    }

    /**
     * Opens a container text with its 32-byte master key.
     *
     * @throws Qorm2Exception with the program's message: "not a valid QORM2 v2
     *         container", "invalid QORM2 salt length", "unsupported QORM2 cipher: %s",
     *         "invalid QORM2 header or nonce", "invalid QORM2-FIPS header or nonce",
     *         "authentication failed: invalid key, passphrase, or tampered ciphertext",
     *         "corrupt framed payload", "invalid inner length prefix", or the JSON
     *         reader's or base64 decoder's
     */
    public function open(string $containerText, #[\SensitiveParameter] string $masterKey): OpenedContainer
    {
        self::checkKey($masterKey);
        $c = self::parse($containerText);
        return self::openRecord($c, $masterKey);
    }

    /**
     * Opens a container sealed with a passphrase: the key is derived with the
     * container's recorded salt and costs ("kdf_opslimit", 2 when absent;
     * "kdf_memlimit" / 1024 KiB, 64 MiB when that is 0).
     *
     * Costs are held to what this machine can do before any work starts: the memory
     * no more than is available now, memory x passes at most 4 GiB (1 GiB x 4, 256 MiB
     * x 16, 4 GiB x 1), beside Argon2id's own ranges (8 KiB to 4 GiB, 1 to 64 passes).
     *
     * @throws Qorm2Exception as open(), or when the container has no passphrase
     *         record, or its Argon2id costs are out of range ("argon2id time cost out
     *         of range (1 to 64)") or beyond this machine ("argon2id costs of <m> KiB
     *         x <t> passes would take too long (at most 4194304 KiB x passes)",
     *         "argon2id memory cost of <m> KiB is more than this machine has available
     *         (<a> KiB)")
     */
    public function openWithPassphrase(string $containerText, #[\SensitiveParameter] string $passphrase): OpenedContainer
    {
        $c = self::parse($containerText);
        if ($c['kdf_salt_b64'] === '') {
            throw new Qorm2Exception('container has no passphrase record (no kdf_salt_b64): open it with its master key');
        }
        $salt = Base64::decode($c['kdf_salt_b64']);
        $ops = $c['kdf_opslimit'] === 0 ? self::DEFAULT_OPS : $c['kdf_opslimit'];
        $memKiB = intdiv($c['kdf_memlimit'], 1024);
        if ($memKiB === 0) {
            $memKiB = self::DEFAULT_MEM_KIB;
        }
        self::checkAffordable($ops, min($memKiB, 0xFFFFFFFF), Memory::available());
        $key = self::argon2id($passphrase, $salt, $ops, $memKiB);
        try {
            return self::openRecord($c, $key);
        } finally {
            Secret::wipe($key);
        }
    }

    /**
     * Writes a master key as the key file that `qorm2 keygen -out` makes (its base64
     * and a line feed), for `-keyfile`: created with mode 0600 from the start, whole or
     * not at all, and never over an existing file (the folder's file system must
     * support hard links).
     *
     * @throws Qorm2Exception for a key that is not 32 bytes, "refusing to replace the
     *         existing key <path>: move it away first", or "create <path>: <reason>"
     */
    public static function writeKeyFile(string $path, #[\SensitiveParameter] string $masterKey): void
    {
        self::checkKey($masterKey);
        $text = Base64::encode($masterKey) . "\n";
        try {
            Files::writeNewKey($path, $text, 0600);
        } finally {
            Secret::wipe($text);
        }
    }

    /**
     * Reads a key file (`qorm2 keygen -out`, writeKeyFile()): base64 with white space
     * around it.
     *
     * @return string the 32-byte master key
     * @throws Qorm2Exception "open <path>: <reason>", "invalid base64 key: ...", or
     *         "master key must decode to 32 bytes (got N)"
     */
    public static function readKeyFile(string $path): string
    {
        $text = Files::read($path);
        $trimmed = trim($text, " \t\n\r\v\f");
        Secret::wipe($text);
        try {
            $key = Base64::decode($trimmed);
        } catch (Qorm2Exception $e) {
            throw new Qorm2Exception('invalid base64 key: ' . $e->getMessage());
        } finally {
            Secret::wipe($trimmed);
        }
        if (strlen($key) !== 32) {
            $length = strlen($key);
            Secret::wipe($key);
            throw new Qorm2Exception(sprintf('master key must decode to 32 bytes (got %d)', $length));
        }
        return $key;
    }

    private static function checkKey(#[\SensitiveParameter] string $masterKey): void
    {
        if (strlen($masterKey) !== 32) {
            throw new Qorm2Exception(sprintf('master key must be 32 bytes (got %d)', strlen($masterKey)));
        }
    }

    /** @param ?array<string, string|int> $kdf the four kdf_* fields of a passphrase key */
    private function sealMode(#[\SensitiveParameter] string $plaintext, #[\SensitiveParameter] string $masterKey, string $filename, int $bucket, ?array $kdf, bool $fips): string
    {
        $mode = self::MODES[$fips ? 'fips' : 'xchacha'];
        $size = strlen($plaintext);
        $meta = Json::object([
            ['filename', Json::quote($filename)],
            ['mime', Json::quote(MimeSniff::detect($plaintext))],
            ['orig_size', (string) $size],
            ['ts', (string) ($this->clock)()],
        ], 0);
        $head = '{"meta":' . $meta . ',"data_b64":"';
        $innerLength = strlen($head) + intdiv($size + 2, 3) * 4 + 2;
        if ($innerLength > 0xFFFFFFFF) {
            throw new Qorm2Exception(sprintf('file too large for a QORM2 container: inner record of %d bytes exceeds 4294967295', $innerLength));
        }
        $total = self::paddedTotal($innerLength, $bucket);
        $subkey = '';
        $payload = '';
        try {
            // Each whole-size string is made in one piece: an interpolated string is
            // allocated once at its final length.
            $prefix = pack('N', $innerLength);
            Memory::reserve(2 * $total); // the data text and the padding, then the payload made of them
            $data = base64_encode($plaintext);
            $padding = $total > $innerLength + 4 ? ($this->randomBytes)($total - $innerLength - 4) : '';
            $payload = "{$prefix}{$head}{$data}\"}{$padding}";
            Secret::wipe($data);
            Secret::wipe($padding);
            $salt = ($this->randomBytes)(16);
            $saltB64 = Base64::encode($salt);
            $subkey = hash_hkdf($mode['hash'], $masterKey, 32, $mode['info'], $salt);
            $nonce = ($this->randomBytes)($mode['nonceSize']);
            $aad = $mode['aadPrefix'] . $saltB64;
            Memory::reserve($total + 16);
            $sealed = self::encrypt($fips, $payload, $aad, $nonce, $subkey);
        } finally {
            Secret::wipe($subkey);
            Secret::wipe($payload);
        }

        $lines = [
            '"format": "QORM2"',
            '"version": 2',
            '"cipher": ' . Json::quote($mode['cipher']),
            '"kdf": ' . Json::quote($kdf === null ? $mode['kdf'] : $mode['passphraseKdf']),
        ];
        if ($kdf !== null) {
            $lines[] = '"kdf_alg": ' . Json::quote($kdf['kdf_alg']);
            $lines[] = '"kdf_salt_b64": ' . Json::quote($kdf['kdf_salt_b64']);
            $lines[] = '"kdf_opslimit": ' . $kdf['kdf_opslimit'];
            $lines[] = '"kdf_memlimit": ' . $kdf['kdf_memlimit'];
        }
        $lines[] = '"salt_b64": ' . Json::quote($saltB64);
        $lines[] = '"nonce_b64": ' . Json::quote(Base64::encode($nonce));
        $lines[] = '"aad": ' . Json::quote($aad);
        $lines[] = '"padded_bytes": ' . $total;
        $header = implode(",\n    ", $lines);
        $textLength = intdiv(strlen($sealed) + 2, 3) * 4;
        Memory::reserve($textLength);
        $ciphertext = base64_encode($sealed);
        unset($sealed);
        Memory::reserve($textLength + strlen($header) + 64);
        return "{\n    {$header},\n    \"ciphertext_b64\": \"{$ciphertext}\"\n}";
    }

    /** The smallest multiple of the bucket (256 at least) that holds the prefix and the inner text. */
    private static function paddedTotal(int $innerLength, int $bucket): int
    {
        $b = max($bucket, 256);
        $framed = $innerLength + 4;
        $buckets = intdiv($framed, $b) + ($framed % $b !== 0 ? 1 : 0);
        $limit = Memory::limit() ?: Memory::total();
        if ($buckets > intdiv(PHP_INT_MAX, $b) || ($limit > 0 && $buckets * $b > $limit)) {
            throw new Qorm2Exception(sprintf('padding bucket %d too large: the padded payload does not fit in memory', $bucket));
        }
        return $buckets * $b;
    }

    /** @param ?bool $sodiumAes AES-256-GCM from libsodium (true) or ext-openssl (false); default: libsodium where it can */
    private static function encrypt(bool $fips, #[\SensitiveParameter] string $payload, string $aad, string $nonce, #[\SensitiveParameter] string $key, ?bool $sodiumAes = null): string
    {
        if (!$fips) {
            return sodium_crypto_aead_xchacha20poly1305_ietf_encrypt($payload, $aad, $nonce, $key);
        }
        if ($sodiumAes ?? sodium_crypto_aead_aes256gcm_is_available()) {
            return sodium_crypto_aead_aes256gcm_encrypt($payload, $aad, $nonce, $key);
        }
        self::requireOpenssl();
        Memory::reserve(strlen($payload) + 16);
        $tag = '';
        $out = openssl_encrypt($payload, 'aes-256-gcm', $key, OPENSSL_RAW_DATA, $nonce, $tag, $aad, 16);
        if ($out === false) {
            throw new Qorm2Exception('aes-256-gcm: encryption failed');
        }
        return $out . $tag;
    }

    /** @return string|false the framed payload, false when it does not authenticate */
    private static function decrypt(bool $fips, string $sealed, string $aad, string $nonce, #[\SensitiveParameter] string $key, ?bool $sodiumAes = null): string|false
    {
        $openssl = $fips && !($sodiumAes ?? sodium_crypto_aead_aes256gcm_is_available());
        Memory::reserve(($openssl ? 2 : 1) * strlen($sealed));
        try {
            if (!$fips) {
                return sodium_crypto_aead_xchacha20poly1305_ietf_decrypt($sealed, $aad, $nonce, $key);
            }
            if (!$openssl) {
                return sodium_crypto_aead_aes256gcm_decrypt($sealed, $aad, $nonce, $key);
            }
            self::requireOpenssl();
            $body = substr($sealed, 0, -16);
            return openssl_decrypt($body, 'aes-256-gcm', $key, OPENSSL_RAW_DATA, $nonce, substr($sealed, -16), $aad);
        } catch (\SodiumException) {
            return false;
        }
    }

    /** AES-256-GCM comes from libsodium where the CPU has AES instructions, else from ext-openssl. */
    private static function requireOpenssl(): void
    {
        if (!function_exists('openssl_encrypt')) {
            throw new Qorm2Exception('AES-256-GCM is not available: libsodium has no hardware AES here and ext-openssl is not loaded');
        }
    }

    /** @return array<string, string|int> the container record, empty values for absent keys */
    private static function parse(string $text): array
    {
        $c = ['format' => '', 'version' => 0, 'cipher' => '', 'kdf' => '', 'kdf_alg' => '', 'kdf_salt_b64' => '',
            'kdf_opslimit' => 0, 'kdf_memlimit' => 0, 'salt_b64' => '', 'nonce_b64' => '', 'aad' => '',
            'padded_bytes' => 0, 'ciphertext_b64' => ''];
        Json::bind($text, self::CONTAINER_FIELDS, 'Qorm2Container', $c);
        return $c;
    }

    /** @param array<string, string|int> $c the container record, which gives up its ciphertext text */
    private static function openRecord(array &$c, #[\SensitiveParameter] string $masterKey): OpenedContainer
    {
        if ($c['format'] !== 'QORM2' || $c['version'] !== 2) {
            throw new Qorm2Exception('not a valid QORM2 v2 container');
        }
        try {
            $salt = Base64::decode($c['salt_b64']);
        } catch (Qorm2Exception) {
            $salt = '';
        }
        if (strlen($salt) !== 16) {
            throw new Qorm2Exception('invalid QORM2 salt length');
        }
        $nonce = Base64::decode($c['nonce_b64']);
        $sealed = Base64::decode($c['ciphertext_b64']);
        // The text of the ciphertext is the largest thing here; it has served.
        unset($c['ciphertext_b64']);
        if ($c['cipher'] === self::MODES['fips']['cipher']) {
            $fips = true;
        } elseif ($c['cipher'] === self::MODES['xchacha']['cipher']) {
            $fips = false;
        } else {
            throw new Qorm2Exception('unsupported QORM2 cipher: ' . Utf8::escapeControls($c['cipher']));
        }
        $mode = self::MODES[$fips ? 'fips' : 'xchacha'];

        $expectedAad = $mode['aadPrefix'] . Base64::encode($salt);
        // hash_equals takes the same time wherever equal-length texts differ.
        $aadMatches = strlen($expectedAad) === strlen($c['aad']) && hash_equals($expectedAad, $c['aad']);
        if (!$aadMatches || strlen($nonce) !== $mode['nonceSize'] || strlen($sealed) < 16) {
            throw new Qorm2Exception($mode['headerMessage']);
        }

        $subkey = hash_hkdf($mode['hash'], $masterKey, 32, $mode['info'], $salt);
        $payload = self::decrypt($fips, $sealed, $c['aad'], $nonce, $subkey);
        Secret::wipe($subkey);
        unset($sealed);
        if ($payload === false) {
            throw new Qorm2Exception(self::AUTH_FAILED);
        }
        $record = ['data_b64' => ''];
        try {
            $bodyLength = strlen($payload);
            if ($bodyLength < 4) {
                throw new Qorm2Exception('corrupt framed payload');
            }
            $innerLength = unpack('N', $payload)[1];
            if ($innerLength === 0 || $innerLength + 4 > $bodyLength) {
                throw new Qorm2Exception('invalid inner length prefix');
            }
            // The inner text is parsed in place, bytes 4 to 4 + L of the payload.
            Json::bind($payload, ['meta' => 'value', 'data_b64' => 'string'], 'Qorm2Inner', $record, 4, 4 + $innerLength);
            $meta = ['filename' => '', 'mime' => '', 'orig_size' => 0, 'ts' => 0];
            if (isset($record['meta'])) {
                Json::bind($payload, ['filename' => 'string', 'mime' => 'string', 'orig_size' => 'int64', 'ts' => 'int64'], 'Qorm2Meta', $meta,
                    $record['meta']['start'], $record['meta']['end']);
            }
            Secret::wipe($payload);
            $plaintext = Base64::decode($record['data_b64']);
            return new OpenedContainer($plaintext, new Meta($meta['filename'], $meta['mime'], $meta['orig_size'], $meta['ts']));
        } finally {
            Secret::wipe($payload);
            Secret::wipe($record['data_b64']);
        }
    }

    /**
     * Holds Argon2id costs from a container to this machine, as the program does:
     * costs outside Argon2id's ranges pass here and are refused by argon2id().
     *
     * @param int $available bytes of memory available now, 0 when unknown
     */
    private static function checkAffordable(int $ops, int $memKiB, int $available): void
    {
        if ($memKiB < self::ARGON2_MIN_MEM_KIB || $memKiB > self::ARGON2_MAX_MEM_KIB || $ops < 1 || $ops > self::ARGON2_MAX_OPS) {
            return;
        }
        if ($available > 0 && $memKiB * 1024 > $available) {
            throw new Qorm2Exception(sprintf('argon2id memory cost of %d KiB is more than this machine has available (%d KiB)', $memKiB, intdiv($available, 1024)));
        }
        if ($memKiB * $ops > self::ARGON2_MAX_WORK_KIB) {
            throw new Qorm2Exception(sprintf('argon2id costs of %d KiB x %d passes would take too long (at most %d KiB x passes)', $memKiB, $ops, self::ARGON2_MAX_WORK_KIB));
        }
    }

    /** Argon2id v1.3, one lane, 32 bytes; costs and salt outside its ranges are refused. */
    private static function argon2id(#[\SensitiveParameter] string $passphrase, string $salt, int $ops, int $memKiB): string
    {
        if (strlen($salt) < 8) {
            throw new Qorm2Exception('argon2id salt must be at least 8 bytes');
        }
        if ($memKiB < self::ARGON2_MIN_MEM_KIB || $memKiB > self::ARGON2_MAX_MEM_KIB) {
            throw new Qorm2Exception('argon2id memory cost out of range (8 KiB to 4194304 KiB)');
        }
        if ($ops < 1 || $ops > self::ARGON2_MAX_OPS) {
            throw new Qorm2Exception('argon2id time cost out of range (1 to 64)');
        }
        if (strlen($salt) !== SODIUM_CRYPTO_PWHASH_SALTBYTES) {
            // ext-sodium derives with 16-byte salts only; qorm2 writes nothing else.
            throw new Qorm2Exception(sprintf('argon2id salt of %d bytes is not supported here (16 bytes only)', strlen($salt)));
        }
        try {
            // An empty passphrase is a passphrase like any other; ext-sodium only warns about it.
            return @sodium_crypto_pwhash(32, $passphrase, $salt, $ops, $memKiB * 1024, SODIUM_CRYPTO_PWHASH_ALG_ARGON2ID13);
        } catch (\SodiumException $e) {
            throw new Qorm2Exception('argon2id derivation failed: ' . $e->getMessage());
        }
    }
}
