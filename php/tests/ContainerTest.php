<?php

declare(strict_types=1);

namespace Qorm2\Tests;

use Qorm2\Container;
use Qorm2\Qorm2Exception;

final class ContainerTest extends Qorm2TestCase
{
    private const KEY_B64 = 'AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8=';

    private static function key(): string
    {
        return base64_decode(self::KEY_B64);
    }

    /** @return array<string, array{0: string, 1: string, 2: list<string>}> */
    public static function sealedFiles(): array
    {
        return [
            'empty file' => ['empty.txt', '', []],
            'html with a name to escape' => ["p\u{e1}gina <1>&\"x\"\u{2028}.html", "  <!DOCTYPE html><p>a & b</p>", []],
            'random bytes, bucket 1000' => ['data.bin', str_repeat("\x00\xff\x10binary", 700), ['-bucket', '1000']],
            'png header, bucket 0 acts as 256' => ['image.png', "\x89PNG\r\n\x1a\n" . str_repeat('z', 300), ['-bucket', '0']],
            'text in FIPS mode' => ['notes.txt', "line one\nline two\n", ['-fips']],
            'name with control characters' => ["tab\there\x01\x1f\x7f\nnext.txt", 'plain', []],
            'name that is not UTF-8' => ["\xff\xfename\xc3.txt", 'plain', []],
            'inner text exactly one bucket' => ['edge.txt', str_repeat('a', 2964), []],
            'passphrase' => ['secret.txt', 'passphrase-sealed text', ['-pass', 'correct horse']],
            'passphrase in FIPS mode' => ['secret.txt', 'passphrase-sealed text', ['-pass', "\u{e9}t\u{e9}", '-fips']],
        ];
    }

    /**
     * The program seals; the library, given the same random bytes and time, writes
     * the same container byte for byte, and opens the program's.
     *
     * @dataProvider sealedFiles
     * @param list<string> $options
     */
    public function testSealsByteForByteAsTheProgram(string $name, string $data, array $options): void
    {
        $this->write('key.txt', self::KEY_B64);
        $this->write($name, $data);
        $this->qorm2Ok(array_merge(['seal', '-in', $this->path($name), '-keyfile', $this->path('key.txt'), '-out', $this->path('c.qorm2')], $options));
        $programs = $this->read('c.qorm2');
        $fips = in_array('-fips', $options, true);
        $passphrase = in_array('-pass', $options, true) ? $options[array_search('-pass', $options, true) + 1] : null;
        $bucket = in_array('-bucket', $options, true) ? (int) $options[array_search('-bucket', $options, true) + 1] : 4096;

        if ($passphrase !== null) {
            $kdf = json_decode($programs, true);
            $masterKey = sodium_crypto_pwhash(32, $passphrase, base64_decode($kdf['kdf_salt_b64']), 2, 67108864, SODIUM_CRYPTO_PWHASH_ALG_ARGON2ID13);
        } else {
            $masterKey = self::key();
        }
        ['ts' => $ts, 'draws' => $draws] = self::drawsOf($programs, $masterKey);
        $container = new Container(self::replay(...$draws), static fn (): int => $ts);
        $ours = $passphrase !== null
            ? $container->sealWithPassphrase($data, $passphrase, $name, $bucket, $fips)
            : $container->seal($data, self::key(), $name, $bucket, $fips);
        self::assertSame($programs, $ours);

        $opened = $passphrase !== null ? (new Container())->openWithPassphrase($programs, $passphrase) : (new Container())->open($programs, self::key());
        self::assertSame($data, $opened->plaintext());
        self::assertSame($ts, $opened->meta->ts);
        self::assertSame(strlen($data), $opened->meta->origSize);
    }

    /** @return array<string, array{0: bool, 1: ?string, 2: int}> */
    public static function sealModes(): array
    {
        return [
            'XChaCha20' => [false, null, 4096],
            'FIPS' => [true, null, 4096],
            'passphrase' => [false, 'pass word', 300],
            'passphrase, FIPS' => [true, '', 4096],
        ];
    }

    /** @dataProvider sealModes */
    public function testProgramOpensWhatTheLibrarySeals(bool $fips, ?string $passphrase, int $bucket): void
    {
        $data = random_bytes(5000);
        $c = new Container();
        $text = $passphrase === null
            ? $c->seal($data, self::key(), 'report.pdf', $bucket, $fips)
            : $c->sealWithPassphrase($data, $passphrase, 'report.pdf', $bucket, $fips);
        $this->write('c.qorm2', $text);
        $this->write('key.txt', self::KEY_B64);
        $keyArgs = $passphrase === null ? ['-keyfile', $this->path('key.txt')] : ['-pass-stdin'];
        $out = $this->qorm2Ok(array_merge(['unseal', '-in', $this->path('c.qorm2'), '-out', $this->path('plain')], $keyArgs), (string) $passphrase);
        self::assertSame($data, $this->read('plain'));
        self::assertStringContainsString('(orig_filename=report.pdf, 5000 bytes)', $out);
        $meta = json_decode($text, true);
        self::assertSame($fips ? 'AES-256-GCM-FIPS' : 'XChaCha20-Poly1305-IETF', $meta['cipher']);
        self::assertSame(0, $meta['padded_bytes'] % max($bucket, 256));
    }

    public function testTwoSealsDifferAndBothOpen(): void
    {
        $c = new Container();
        $a = $c->seal('same', self::key(), 'f');
        $b = $c->seal('same', self::key(), 'f');
        self::assertNotSame(json_decode($a, true)['salt_b64'], json_decode($b, true)['salt_b64']);
        self::assertSame('same', $c->open($a, self::key())->plaintext());
        self::assertSame('same', $c->open($b, self::key())->plaintext());
    }

    /**
     * Damaged and unusual containers, in check order: the library and `qorm2 unseal`
     * give the same answer, which is the expected message (null: it opens).
     *
     * @return array<string, array{0: \Closure(string): string, 1: ?string}>
     */
    public static function damagedContainers(): array
    {
        $set = static fn (string $key, string $json): \Closure => static fn (string $t): string => preg_replace('/"' . $key . '": [^\n]*?(,?)$/m', '"' . $key . '": ' . $json . '$1', $t, 1);
        $extra = static fn (string $json): \Closure => static fn (string $t): string => str_replace('"kdf":', '"x": ' . $json . ', "kdf":', $t);
        $auth = 'authentication failed: invalid key, passphrase, or tampered ciphertext';
        return [
            'empty text' => [static fn (): string => '', 'unexpected end of JSON input'],
            'cut short' => [static fn (string $t): string => substr($t, 0, 40), 'unexpected end of JSON input'],
            'trailing text' => [static fn (string $t): string => $t . ' x', "invalid character 'x' after top-level value"],
            'not an object' => [static fn (): string => '[1]', 'json: cannot unmarshal array into value of type Qorm2Container'],
            'null' => [static fn (): string => ' null ', 'not a valid QORM2 v2 container'],
            'bad escape' => [$set('kdf', '"\q"'), "invalid character 'q' in string escape code"],
            'control character in a string' => [$set('kdf', "\"a\x01\""), "invalid character '\\x01' in string literal"],
            'version as text' => [$set('version', '"2"'), 'json: cannot unmarshal string into field Qorm2Container.version of type int64'],
            'version with a fraction' => [$set('version', '2.0'), 'json: cannot unmarshal number 2.0 into field Qorm2Container.version of type int64'],
            'padded_bytes out of range' => [$set('padded_bytes', '9223372036854775808'), 'json: cannot unmarshal number 9223372036854775808 into field Qorm2Container.padded_bytes of type int64'],
            'negative kdf_opslimit' => [$set('kdf', '"x", "kdf_opslimit": -1'), 'json: cannot unmarshal number -1 into field Qorm2Container.kdf_opslimit of type uint32'],
            'format in lower case' => [$set('format', '"qorm2"'), 'not a valid QORM2 v2 container'],
            'version 3' => [$set('version', '3'), 'not a valid QORM2 v2 container'],
            'version null' => [$set('version', 'null'), 'not a valid QORM2 v2 container'],
            'duplicate format, last one bad' => [static fn (string $t): string => str_replace('"ciphertext_b64"', '"Format": "QORM1", "ciphertext_b64"', $t), 'not a valid QORM2 v2 container'],
            'salt of 15 bytes' => [$set('salt_b64', '"' . base64_encode(str_repeat('s', 15)) . '"'), 'invalid QORM2 salt length'],
            'salt not base64' => [$set('salt_b64', '"***"'), 'invalid QORM2 salt length'],
            'nonce not base64' => [$set('nonce_b64', '"AAAA!AAA"'), 'illegal base64 data at input byte 4'],
            'ciphertext ending inside a group' => [$set('ciphertext_b64', '"QUJD\\\\nQQ"'), 'illegal base64 data at input byte 5'],
            'cipher in other letter case' => [$set('cipher', '"xchacha20-poly1305-ietf"'), 'unsupported QORM2 cipher: xchacha20-poly1305-ietf'],
            'cipher switched to FIPS' => [$set('cipher', '"AES-256-GCM-FIPS"'), 'invalid QORM2-FIPS header or nonce'],
            'aad changed' => [static fn (string $t): string => str_replace('QORM2|v2|xchacha20poly1305|', 'QORM2|v2|xchacha20poly1306|', $t), 'invalid QORM2 header or nonce'],
            'nonce one byte short' => [$set('nonce_b64', '"' . base64_encode(str_repeat('n', 23)) . '"'), 'invalid QORM2 header or nonce'],
            'ciphertext shorter than a tag' => [$set('ciphertext_b64', '"' . base64_encode(str_repeat('c', 15)) . '"'), 'invalid QORM2 header or nonce'],
            'ciphertext changed' => [static fn (string $t): string => self::flipCiphertext($t), $auth],
            'keys in upper case' => [static fn (string $t): string => preg_replace_callback('/^    "([a-z_0-9]+)":/m', static fn (array $m): string => '    "' . strtoupper($m[1]) . '":', $t), null],
            'unknown keys, other kdf and padded_bytes' => [static fn (string $t): string => str_replace('"kdf": "HKDF-SHA256"', '"kdf": "none", "extra": {"a": [1, 2.5e3, null]}, "padded_bytes": 1', $t), null],
            'salt key spelled with the long s' => [static fn (string $t): string => str_replace('"salt_b64"', '"\\u017falt_b64"', $t), null],
            'long run of plain items' => [$extra('[' . str_repeat('1, -2.5e+3, "s", true, null, ', 300) . '{"k": ' . str_repeat('0, ', 3) . '0}]'), "invalid character '0' looking for beginning of object key string"],
            'long run of plain members' => [$extra('{' . str_repeat('"k": 1, "\u00e9": "s", ', 300) . '"z": [1, 2]}'), null],
            'leading zero in a run' => [$extra('[0, 1, 01, 2]'), "invalid character '1' after array element"],
            'exponent without digits in a run' => [$extra('[1, 1e, 2]'), "invalid character ',' in exponent of numeric literal"],
            'bad escape in a run' => [$extra('{"a": 1, "b": "\\x", "c": 2}'), "invalid character 'x' in string escape code"],
            'control byte in a run' => [$extra("[\"a\", \"b\x1f\", 1]"), "invalid character '\\x1f' in string literal"],
            'trailing comma after a run' => [$extra('[1, 2, ]'), "invalid character ']' looking for beginning of value"],
            'trailing comma after member run' => [$extra('{"a": 1, "b": 2, }'), "invalid character '}' looking for beginning of object key string"],
            'nesting too deep' => [static fn (string $t): string => str_replace('"kdf":', '"x": ' . str_repeat('[', 10000) . str_repeat(']', 10000) . ', "kdf":', $t), "invalid character '[' exceeded max depth"],
            'nesting just deep enough' => [static fn (string $t): string => str_replace('"kdf":', '"x": ' . str_repeat('[', 9999) . str_repeat(']', 9999) . ', "kdf":', $t), null],
            'salt with a line break inside' => [static fn (string $t): string => preg_replace('/("salt_b64": "[^"]{8})/', '$1\\\\n', $t), null],
            'escaped slash in the aad' => [static fn (string $t): string => preg_replace_callback('/("aad": ")([^"]*)"/', static fn (array $m): string => $m[1] . str_replace('/', '\/', $m[2]) . '"', $t), null],
        ];
    }

    private static function flipCiphertext(string $t): string
    {
        return preg_replace_callback('/("ciphertext_b64": ")([^"]+)"/', static function (array $m): string {
            $bytes = base64_decode($m[2]);
            $bytes[100] = chr(ord($bytes[100]) ^ 1);
            return $m[1] . base64_encode($bytes) . '"';
        }, $t);
    }

    /** @dataProvider damagedContainers */
    public function testDamagedContainersFailAsInTheProgram(\Closure $damage, ?string $expected): void
    {
        $this->write('key.txt', self::KEY_B64);
        $this->write('plain', 'the plaintext');
        $this->qorm2Ok(['seal', '-in', $this->path('plain'), '-keyfile', $this->path('key.txt'), '-out', $this->path('c.qorm2')]);
        $text = $damage($this->read('c.qorm2'));
        $this->write('d.qorm2', $text);
        $args = ['unseal', '-in', $this->path('d.qorm2'), '-keyfile', $this->path('key.txt'), '-out', $this->path('out')];
        if ($expected === null) {
            $this->qorm2Ok($args);
            self::assertSame('the plaintext', (new Container())->open($text, self::key())->plaintext());
            return;
        }
        self::assertSame($expected, $this->qorm2Error($args), 'the program');
        $this->assertOpenFails($expected, $text);
    }

    private function assertOpenFails(string $expected, string $text, ?string $key = null): void
    {
        try {
            (new Container())->open($text, $key ?? self::key());
            self::fail("opened, expected: $expected");
        } catch (Qorm2Exception $e) {
            self::assertSame($expected, $e->getMessage());
        }
    }

    public function testFipsContainerDamage(): void
    {
        $this->write('key.txt', self::KEY_B64);
        $this->write('plain', 'fips text');
        $this->qorm2Ok(['seal', '-fips', '-in', $this->path('plain'), '-keyfile', $this->path('key.txt'), '-out', $this->path('c.qorm2')]);
        $text = $this->read('c.qorm2');
        $cases = [
            [str_replace('"AES-256-GCM-FIPS"', '"XChaCha20-Poly1305-IETF"', $text), 'invalid QORM2 header or nonce'],
            [self::flipCiphertext($text), 'authentication failed: invalid key, passphrase, or tampered ciphertext'],
        ];
        foreach ($cases as [$damaged, $expected]) {
            $this->write('d.qorm2', $damaged);
            self::assertSame($expected, $this->qorm2Error(['unseal', '-in', $this->path('d.qorm2'), '-keyfile', $this->path('key.txt'), '-out', $this->path('out')]));
            $this->assertOpenFails($expected, $damaged);
        }
        $this->assertOpenFails('authentication failed: invalid key, passphrase, or tampered ciphertext', $text, str_repeat("\x01", 32));
    }

    /**
     * Payloads that only a sealer with the right key can produce: the checks after
     * authentication.
     *
     * @return array<string, array{0: string, 1: ?string}>
     */
    public static function framedPayloads(): array
    {
        $frame = static fn (string $inner, string $pad = ''): string => pack('N', strlen($inner)) . $inner . $pad;
        return [
            'shorter than the prefix' => ['abc', 'corrupt framed payload'],
            'length prefix 0' => [pack('N', 0) . 'xxxx', 'invalid inner length prefix'],
            'length prefix past the end' => [pack('N', 100) . str_repeat('x', 96), 'invalid inner length prefix'],
            'inner text not JSON' => [$frame('nope'), "invalid character 'o' in literal null (expecting 'u')"],
            'meta not an object' => [$frame('{"meta":5,"data_b64":""}'), 'json: cannot unmarshal number into value of type Qorm2Meta'],
            'orig_size as text' => [$frame('{"meta":{"orig_size":"1"},"data_b64":"QQ=="}'), 'json: cannot unmarshal string into field Qorm2Meta.orig_size of type int64'],
            'data_b64 not base64' => [$frame('{"meta":{},"data_b64":"QQ="}'), 'illegal base64 data at input byte 3'],
            'length prefix ending inside a number' => [pack('N', 15) . '{"meta":{"ts":12}},"data_b64":""}', 'unexpected end of JSON input'],
            'inner record not an object' => [$frame('"text"'), 'json: cannot unmarshal string into value of type Qorm2Inner'],
            'keys in other case, padding ignored' => [$frame('{"META":{"FileName":"f"},"Data_B64":"QQ=="}', "\x00\xff"), null],
        ];
    }

    /** @dataProvider framedPayloads */
    public function testFramedPayloadChecksMatchTheProgram(string $payload, ?string $expected): void
    {
        $this->write('key.txt', self::KEY_B64);
        $text = self::craft($payload, self::key());
        $this->write('c.qorm2', $text);
        $args = ['unseal', '-in', $this->path('c.qorm2'), '-keyfile', $this->path('key.txt'), '-out', $this->path('out')];
        if ($expected === null) {
            $out = $this->qorm2Ok($args);
            $opened = (new Container())->open($text, self::key());
            self::assertSame($this->read('out'), $opened->plaintext());
            self::assertStringContainsString('orig_filename=' . $opened->meta->filename . ',', $out);
            return;
        }
        self::assertSame($expected, $this->qorm2Error($args), 'the program');
        $this->assertOpenFails($expected, $text);
    }

    public function testPassphraseContainers(): void
    {
        $this->write('plain', 'kept under a passphrase');
        $this->qorm2Ok(['seal', '-in', $this->path('plain'), '-pass', 'open sesame', '-out', $this->path('c.qorm2')]);
        $text = $this->read('c.qorm2');
        $c = new Container();
        self::assertSame('kept under a passphrase', $c->openWithPassphrase($text, 'open sesame')->plaintext());

        $withoutCosts = preg_replace('/\s*"kdf_(opslimit|memlimit)": \d+,/', '', $text);
        self::assertSame('kept under a passphrase', $c->openWithPassphrase($withoutCosts, 'open sesame')->plaintext());

        $cases = [
            'wrong passphrase' => [$text, 'open sesam', 'authentication failed: invalid key, passphrase, or tampered ciphertext'],
            'memory cost of 1 MiB derives another key' => [str_replace('"kdf_memlimit": 67108864', '"kdf_memlimit": 1048576', $text), 'open sesame', 'authentication failed: invalid key, passphrase, or tampered ciphertext'],
            'time cost out of range' => [str_replace('"kdf_opslimit": 2', '"kdf_opslimit": 65', $text), 'open sesame', 'argon2id time cost out of range (1 to 64)'],
            'memory cost out of range' => [str_replace('"kdf_memlimit": 67108864', '"kdf_memlimit": 4398046511104', $text), 'open sesame', 'argon2id memory cost out of range (8 KiB to 4194304 KiB)'],
            // Refused at once: the derivation would run for minutes.
            'memory x passes above 4 GiB' => [str_replace(['"kdf_opslimit": 2', '"kdf_memlimit": 67108864'], ['"kdf_opslimit": 64', '"kdf_memlimit": 268435456'], $text), 'open sesame', 'argon2id costs of 262144 KiB x 64 passes would take too long (at most 4194304 KiB x passes)'],
            'salt too short' => [preg_replace('/"kdf_salt_b64": "[^"]*"/', '"kdf_salt_b64": "AAAAAA=="', $text), 'open sesame', 'argon2id salt must be at least 8 bytes'],
            'salt not base64' => [preg_replace('/"kdf_salt_b64": "[^"]*"/', '"kdf_salt_b64": "A"', $text), 'open sesame', 'illegal base64 data at input byte 0'],
        ];
        foreach ($cases as $name => [$damaged, $passphrase, $expected]) {
            $this->write('d.qorm2', $damaged);
            self::assertSame($expected, $this->qorm2Error(['unseal', '-in', $this->path('d.qorm2'), '-out', $this->path('out'), '-pass', $passphrase]), "$name: the program");
            try {
                $c->openWithPassphrase($damaged, $passphrase);
                self::fail("$name: opened");
            } catch (Qorm2Exception $e) {
                self::assertSame($expected, $e->getMessage(), $name);
            }
        }
    }

    /** The bound on Argon2id costs from a container, against the memory available. */
    public function testArgon2idCostsAreHeldToTheMachine(): void
    {
        $check = new \ReflectionMethod(Container::class, 'checkAffordable');
        $gib = 1 << 30;
        $cases = [
            [2, 65536, 0, null],
            [4, 1048576, 8 * $gib, null],
            [1, 4194304, 0, null],
            [16, 262144, 8 * $gib, null],
            [5, 1048576, 8 * $gib, 'argon2id costs of 1048576 KiB x 5 passes would take too long (at most 4194304 KiB x passes)'],
            [2, 4194304, 0, 'argon2id costs of 4194304 KiB x 2 passes would take too long (at most 4194304 KiB x passes)'],
            [1, 1048576, $gib - 1024, 'argon2id memory cost of 1048576 KiB is more than this machine has available (1048575 KiB)'],
            // Outside Argon2id's ranges: left to its own messages.
            [65, 1048576, 0, null],
            [1, 4194305, 1024, null],
        ];
        foreach ($cases as [$ops, $memKiB, $available, $expected]) {
            try {
                $check->invoke(null, $ops, $memKiB, $available);
                self::assertNull($expected, "$memKiB KiB x $ops passes was let through");
            } catch (Qorm2Exception $e) {
                self::assertSame($expected, $e->getMessage());
            }
        }
    }

    /** Key files go both ways: `qorm2 keygen -out` to the library, the library to `-keyfile`. */
    public function testMasterKeyFilesAsTheProgramWritesAndReadsThem(): void
    {
        $this->qorm2Ok(['keygen', '-out', $this->path('program.key')]);
        $key = Container::readKeyFile($this->path('program.key'));
        $this->write('plain', 'under a key file');
        $this->qorm2Ok(['seal', '-in', $this->path('plain'), '-keyfile', $this->path('program.key'), '-out', $this->path('c.qorm2')]);
        self::assertSame('under a key file', (new Container())->open($this->read('c.qorm2'), $key)->plaintext());

        Container::writeKeyFile($this->path('php.key'), $key);
        self::assertSame($this->read('program.key'), $this->read('php.key'));

        $cases = [
            'white space around' => [" \t" . self::KEY_B64 . "\r\n\n", null],
            'not base64' => ['AAA*', 'invalid base64 key: illegal base64 data at input byte 3'],
            '31 bytes' => [base64_encode(str_repeat('k', 31)), 'master key must decode to 32 bytes (got 31)'],
            'empty' => ["\n", 'master key must decode to 32 bytes (got 0)'],
        ];
        foreach ($cases as $name => [$content, $expected]) {
            $path = $this->write('bad.key', $content);
            if ($expected === null) {
                self::assertSame(self::key(), Container::readKeyFile($path), $name);
                continue;
            }
            try {
                Container::readKeyFile($path);
                self::fail("$name: read");
            } catch (Qorm2Exception $e) {
                self::assertSame($expected, $e->getMessage(), $name);
            }
            if ($content !== "\n") { // the program has its own word for an empty key
                self::assertSame($expected, $this->qorm2Error(['seal', '-in', $this->path('plain'), '-keyfile', $path, '-out', $this->path('x')]), "$name: the program");
            }
        }
    }

    public function testKeyAndPassphraseFormsAreNotMixedUp(): void
    {
        $c = new Container();
        try {
            $c->openWithPassphrase($c->seal('x', self::key(), 'f'), 'anything');
            self::fail('a key-based container opened with a passphrase');
        } catch (Qorm2Exception $e) {
            self::assertStringContainsString('no passphrase record', $e->getMessage());
        }
        foreach ([31, 33, 0] as $length) {
            try {
                $c->seal('x', str_repeat('k', $length), 'f');
                self::fail("sealed under a $length-byte key");
            } catch (Qorm2Exception $e) {
                self::assertSame("master key must be 32 bytes (got $length)", $e->getMessage());
            }
        }
    }

    /**
     * A valid container with an unknown member of 2 MB of array items: the reader
     * keeps none of it, so it opens under PHP's default memory_limit (128M).
     */
    public function testAnUnknownMemberOfAnySizeOpensUnderTheMemoryLimit(): void
    {
        $text = (new Container())->seal('small', self::key(), 'f');
        $this->write('c.qorm2', str_replace('"kdf":', '"extra": [' . str_repeat('0,', 1000000) . '[{"a": ["b"]}]], "kdf":', $text));
        $this->write('key.txt', self::KEY_B64);
        $this->qorm2Ok(['unseal', '-in', $this->path('c.qorm2'), '-keyfile', $this->path('key.txt'), '-out', $this->path('out')]);
        $result = $this->php('echo (new Qorm2\Container())->open(file_get_contents("c.qorm2"), base64_decode("' . self::KEY_B64 . '"))->plaintext();');
        self::assertSame([0, 'small', ''], $result);
    }

    /**
     * Near PHP's memory_limit, sealing and opening a 4 MiB file work or fail with a
     * Qorm2Exception, never with PHP's fatal "Allowed memory size exhausted".
     */
    public function testNearTheMemoryLimitEveryFailureIsAQorm2Exception(): void
    {
        $this->write('plain', random_bytes(4 << 20));
        $code = '$key = str_repeat("k", 32); $c = new Qorm2\Container();
            try { $t = $c->seal(file_get_contents("plain"), $key, "f"); echo "sealed, "; echo strlen($c->open($t, $key)->plaintext());
            } catch (Qorm2\Qorm2Exception $e) { echo $e->getMessage(); }';
        $outcomes = [];
        for ($limit = 12; $limit <= 40; $limit += 4) {
            [$status, $out, $err] = $this->php($code, ['memory_limit' => "{$limit}M"]);
            self::assertSame([0, ''], [$status, $err], "memory_limit {$limit}M: $out");
            self::assertMatchesRegularExpression("/^(sealed, )?(4194304|cannot allocate \\d+ bytes \\(PHP's memory_limit leaves \\d+\\))$/", $out, "memory_limit {$limit}M");
            $outcomes[] = $out;
        }
        self::assertStringStartsWith('cannot allocate', $outcomes[0]);
        self::assertSame('sealed, 4194304', end($outcomes));
    }

    public function testAKeyFileLargerThanMemoryAllowsIsRefused(): void
    {
        $this->write('huge.key', str_repeat('A', 24 << 20));
        $result = $this->php('try { Qorm2\Container::readKeyFile("huge.key"); } catch (Qorm2\Qorm2Exception $e) { echo $e->getMessage(); }', ['memory_limit' => '16M']);
        self::assertMatchesRegularExpression("/^cannot allocate 25165824 bytes \\(PHP's memory_limit leaves \\d+\\)$/", $result[1], $result[2]);
    }

    public function testOversizedBucketIsRefused(): void
    {
        $this->expectExceptionMessage('padding bucket 9223372036854775807 too large: the padded payload does not fit in memory');
        (new Container())->seal('x', self::key(), 'f', PHP_INT_MAX);
    }

    /** Machines without hardware AES seal and open FIPS containers through ext-openssl: the same bytes. */
    public function testOpensslFallbackMatchesLibsodiumAes(): void
    {
        if (!sodium_crypto_aead_aes256gcm_is_available()) {
            self::markTestSkipped('libsodium has no AES-256-GCM on this machine');
        }
        $encrypt = new \ReflectionMethod(Container::class, 'encrypt');
        $decrypt = new \ReflectionMethod(Container::class, 'decrypt');
        $key = random_bytes(32);
        $nonce = random_bytes(12);
        foreach (['', 'x', random_bytes(4096 * 3 + 5)] as $payload) {
            $viaSodium = $encrypt->invoke(null, true, $payload, 'aad', $nonce, $key, true);
            $viaOpenssl = $encrypt->invoke(null, true, $payload, 'aad', $nonce, $key, false);
            self::assertSame($viaSodium, $viaOpenssl);
            self::assertSame($payload, $decrypt->invoke(null, true, $viaSodium, 'aad', $nonce, $key, false));
            $tampered = $viaSodium;
            $tampered[-1] = chr(ord($tampered[-1]) ^ 1);
            self::assertFalse($decrypt->invoke(null, true, $tampered, 'aad', $nonce, $key, false));
            self::assertFalse($decrypt->invoke(null, true, $viaSodium, 'aae', $nonce, $key, false));
        }
    }

    /** @return array<string, array{0: string}> */
    public static function damageRegions(): array
    {
        return [
            'the header' => [''],
            // Long runs of plain values are passed over by the reader in one search.
            'an unknown member of nested plain values' => ['"extra": [0, -1.5e3, true, "a\u00e9", {"k": null, "v": [1, 2E+2, {}], "w": "x"}, [], "y", 12, false],'],
        ];
    }

    /**
     * Random single-byte damage to the JSON text of a container: the library and the
     * program agree on every outcome (opens, or the same message).
     *
     * @dataProvider damageRegions
     */
    public function testRandomDamageGetsTheProgramsAnswer(string $extra): void
    {
        $this->write('key.txt', self::KEY_B64);
        $this->write('plain', 'random damage');
        $this->qorm2Ok(['seal', '-in', $this->path('plain'), '-keyfile', $this->path('key.txt'), '-out', $this->path('c.qorm2'), '-bucket', '256']);
        $original = $this->read('c.qorm2');
        [$from, $to] = [0, strpos($original, '"ciphertext_b64"') + 24];
        if ($extra !== '') {
            $from = strpos($original, '"kdf"');
            $to = $from + strlen($extra);
            $original = substr_replace($original, $extra, $from, 0);
        }
        $alphabet = ['"', '\\', '{', '}', '[', ',', ':', ' ', "\n", '0', '9', '-', '.', 'e', 'a', 'A', '=', '/', 'n', 't', 'u', "\x00", "\x1f", "\x7f", "\xc3", "\xff"];
        $rounds = (int) (getenv('QORM2_DAMAGE_ROUNDS') ?: 40);
        mt_srand(20261215);
        for ($round = 0; $round < $rounds; ++$round) {
            $at = mt_rand($from, $to);
            $char = $alphabet[mt_rand(0, count($alphabet) - 1)];
            $text = match (mt_rand(0, 2)) {
                0 => substr_replace($original, $char, $at, 1),
                1 => substr_replace($original, $char, $at, 0),
                default => substr_replace($original, '', $at, 1),
            };
            $this->write('d.qorm2', $text);
            [$status, , $err] = $this->qorm2(['unseal', '-in', $this->path('d.qorm2'), '-keyfile', $this->path('key.txt'), '-out', $this->path('out')]);
            try {
                $opened = (new Container())->open($text, self::key());
                self::assertSame(0, $status, "round $round: the library opened what the program refused: $err");
                self::assertSame($this->read('out'), $opened->plaintext());
            } catch (Qorm2Exception $e) {
                self::assertSame($err, $e->getMessage() . "\n", "round $round: " . json_encode(substr($text, max(0, $at - 10), 20), JSON_INVALID_UTF8_SUBSTITUTE));
            }
        }
    }

    /** The same for damage inside the encrypted inner record, sealed with the right key. */
    public function testRandomInnerDamageGetsTheProgramsAnswer(): void
    {
        $this->write('key.txt', self::KEY_B64);
        $inner = '{"meta":{"filename":"f.txt","mime":"text/plain","orig_size":2,"ts":1765843200},"data_b64":"QUI="}';
        $alphabet = ['"', '\\', '{', '}', '[', ',', ':', ' ', '0', '-', '.', 'e', 'A', '=', 'n', "\x01", "\xff"];
        $rounds = (int) (getenv('QORM2_DAMAGE_ROUNDS') ?: 40);
        mt_srand(15122026);
        for ($round = 0; $round < $rounds; ++$round) {
            $at = mt_rand(0, strlen($inner) - 1);
            $char = $alphabet[mt_rand(0, count($alphabet) - 1)];
            $damaged = mt_rand(0, 1) === 0 ? substr_replace($inner, $char, $at, 1) : substr_replace($inner, '', $at, 1);
            $text = self::craft(pack('N', strlen($damaged)) . $damaged . random_bytes(7), self::key());
            $this->write('d.qorm2', $text);
            [$status, $out, $err] = $this->qorm2(['unseal', '-in', $this->path('d.qorm2'), '-keyfile', $this->path('key.txt'), '-out', $this->path('out')]);
            try {
                $opened = (new Container())->open($text, self::key());
                self::assertSame(0, $status, "round $round: the library opened what the program refused: $err");
                self::assertSame($this->read('out'), $opened->plaintext());
                self::assertStringEndsWith(sprintf("(orig_filename=%s, %d bytes)\n", $opened->meta->filename, strlen($opened->plaintext())), $out);
            } catch (Qorm2Exception $e) {
                self::assertSame($err, $e->getMessage() . "\n", "round $round: $damaged");
            }
        }
    }
}
