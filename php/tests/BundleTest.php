<?php

declare(strict_types=1);

namespace Qorm2\Tests;

use Qorm2\Bundle;
use Qorm2\Container;
use Qorm2\Coprocessor;
use Qorm2\Encapsulation;
use Qorm2\OperationRefusedException;
use Qorm2\PublicKey;
use Qorm2\Qorm2Exception;
use Qorm2\SecretKey;

/** @group coprocessor */
final class BundleTest extends Qorm2TestCase
{
    private const AUTH_FAILED = 'authentication failed: invalid key, passphrase, or tampered ciphertext';

    private function keygen(string $prefix = 'k'): void
    {
        $this->qorm2Ok(['pq-keygen', '-out', $this->path($prefix)]);
    }


    public function testKeyFilesReadAndWriteAsThePrograms(): void
    {
        $this->keygen();
        $pub = PublicKey::fromFile($this->path('k.pub.json'));
        $sec = SecretKey::fromFile($this->path('k.sec.json'));
        self::assertSame($this->read('k.pub.json'), $pub->toJson());
        self::assertSame($this->read('k.sec.json'), $sec->toJson());
        self::assertSame(sodium_crypto_scalarmult_base($sec->x25519()), $pub->x25519);

        // Key pairs made through the coprocessor are written in the same layout.
        $pair = self::coprocessor()->keygenKem();
        $pair->publicKey->writeFile($this->path('php.pub.json'));
        $pair->secretKey->writeFile($this->path('php.sec.json'));
        $this->write('plain', 'for a PHP-made key');
        $this->qorm2Ok(['pq-seal', '-in', $this->path('plain'), '-pub', $this->path('php.pub.json'), '-out', $this->path('b')]);
        $this->qorm2Ok(['pq-unseal', '-in', $this->path('b'), '-sec', $this->path('php.sec.json'), '-out', $this->path('out')]);
        self::assertSame('for a PHP-made key', $this->read('out'));
    }

    public function testProgramOpensWhatTheLibrarySeals(): void
    {
        $this->keygen();
        $data = random_bytes(70000);
        $bundle = (new Bundle())->seal($data, 'scan.pdf', PublicKey::fromFile($this->path('k.pub.json')), self::coprocessor());
        $this->write('b.cnsa2.qorm2', $bundle);
        $out = $this->qorm2Ok(['pq-unseal', '-in', $this->path('b.cnsa2.qorm2'), '-sec', $this->path('k.sec.json'), '-out', $this->path('out')]);
        self::assertSame($data, $this->read('out'));
        self::assertStringEndsWith("(orig_filename=scan.pdf)\n", $out);
    }

    /**
     * The program seals a bundle; the library, given the same encapsulation, random
     * bytes and time, writes the same bundle byte for byte, and opens the program's.
     */
    public function testSealsByteForByteAsTheProgram(): void
    {
        $this->keygen();
        $this->write('<odd> & "name".txt', "text with <tags> & \u{2028} in it\n");
        $this->qorm2Ok(['pq-seal', '-in', $this->path('<odd> & "name".txt'), '-pub', $this->path('k.pub.json'), '-out', $this->path('b')]);
        $programs = $this->read('b');

        $secret = SecretKey::fromFile($this->path('k.sec.json'));
        $opened = (new Bundle())->open($programs, $secret, self::coprocessor());
        self::assertSame("text with <tags> & \u{2028} in it\n", $opened->plaintext());
        self::assertSame('<odd> & "name".txt', $opened->meta->filename);

        $fields = json_decode($programs, true);
        $eph = base64_decode($fields['eph_x25519_pub_b64']);
        $ct = base64_decode($fields['mlkem1024_ct_b64']);
        $key = self::coprocessor()->decapsHybrid($secret->x25519(), $secret->mlkem1024(), $eph, $ct);
        ['ts' => $ts, 'draws' => $draws] = self::drawsOf(json_encode($fields['container']), $key);
        $replayed = new class ($eph, $ct, $key) extends Coprocessor {
            public function __construct(private string $eph, private string $ct, private string $key)
            {
            }

            public function encapsHybrid(string $xPub, string $mlPub): Encapsulation
            {
                return new Encapsulation($this->eph, $this->ct, $this->key);
            }
        };
        $bundle = (new Bundle(new Container(self::replay(...$draws), static fn (): int => $ts)))
            ->seal("text with <tags> & \u{2028} in it\n", '<odd> & "name".txt', PublicKey::fromFile($this->path('k.pub.json')), $replayed);
        self::assertSame($programs, $bundle);
    }

    /**
     * Damaged bundles and keys: the library and `qorm2 pq-unseal` give the same
     * answer (null: it opens).
     *
     * @return array<string, array{0: \Closure(string): string, 1: ?string}>
     */
    public static function damagedBundles(): array
    {
        $set = static fn (string $key, string $json): \Closure => static fn (string $t): string => preg_replace('/"' . $key . '": "[^"]*"/', '"' . $key . '": ' . $json, $t, 1);
        return [
            'labels changed or removed' => [static fn (string $t): string => preg_replace('/^  "(format|suite|kem)": "[^"]*",\n/m', '', str_replace('"HKDF-SHA384"', '"none"', $t)), null],
            'keys in upper case' => [static fn (string $t): string => preg_replace_callback('/^  "([a-z_0-9]+)":/m', static fn (array $m): string => '  "' . strtoupper($m[1]) . '":', $t), null],
            'not JSON' => [static fn (string $t): string => 'x' . $t, "invalid character 'x' looking for beginning of value"],
            'ephemeral key not base64' => [$set('eph_x25519_pub_b64', '"AAA?"'), 'illegal base64 data at input byte 3'],
            'ciphertext one byte short' => [$set('mlkem1024_ct_b64', '"' . base64_encode(str_repeat("\x01", 1567)) . '"'), 'wrong size for ciphertext'],
            'ciphertext changed' => [$set('mlkem1024_ct_b64', '"' . base64_encode(str_repeat("\x01", 1568)) . '"'), self::AUTH_FAILED],
            'ephemeral key of low order' => [$set('eph_x25519_pub_b64', '"' . base64_encode(str_repeat("\x00", 32)) . '"'), 'bad X25519 remote ECDH input: low order point'],
            'ciphertext a number' => [static fn (string $t): string => preg_replace('/"mlkem1024_ct_b64": "[^"]*"/', '"mlkem1024_ct_b64": 7', $t), 'json: cannot unmarshal number into field Cnsa2Bundle.mlkem1024_ct_b64 of type string'],
            'container missing' => [static fn (string $t): string => preg_replace('/,\n  "container": \{.*\}\n/s', "\n", $t), 'unexpected end of JSON input'],
            'container as a string' => [static fn (string $t): string => preg_replace('/"container": \{.*\}\n/s', '"container": "text"' . "\n", $t), 'json: cannot unmarshal string into value of type Qorm2Container'],
        ];
    }

    /** @dataProvider damagedBundles */
    public function testDamagedBundlesFailAsInTheProgram(\Closure $damage, ?string $expected): void
    {
        $this->keygen();
        $this->write('plain', 'bundled');
        $this->qorm2Ok(['pq-seal', '-in', $this->path('plain'), '-pub', $this->path('k.pub.json'), '-out', $this->path('b')]);
        $text = $damage($this->read('b'));
        self::assertNotSame($this->read('b'), $text, 'the damage changed nothing');
        $this->write('d', $text);
        $args = ['pq-unseal', '-in', $this->path('d'), '-sec', $this->path('k.sec.json'), '-out', $this->path('out')];
        $secret = SecretKey::fromFile($this->path('k.sec.json'));
        if ($expected === null) {
            $this->qorm2Ok($args);
            self::assertSame('bundled', (new Bundle())->open($text, $secret, self::coprocessor())->plaintext());
            return;
        }
        self::assertSame($expected, $this->qorm2Error($args), 'the program');
        try {
            (new Bundle())->open($text, $secret, self::coprocessor());
            self::fail('opened');
        } catch (Qorm2Exception $e) {
            self::assertSame($expected, $e->getMessage());
        }
    }

    public function testAnotherRecipientsKeyFailsAtTheContainer(): void
    {
        $this->keygen('a');
        $this->keygen('b');
        $bundle = (new Bundle())->seal('for a', 'f', PublicKey::fromFile($this->path('a.pub.json')), self::coprocessor());
        $this->write('x', $bundle);
        self::assertSame(self::AUTH_FAILED, $this->qorm2Error(['pq-unseal', '-in', $this->path('x'), '-sec', $this->path('b.sec.json'), '-out', $this->path('out')]));
        $this->expectExceptionMessage(self::AUTH_FAILED);
        (new Bundle())->open($bundle, SecretKey::fromFile($this->path('b.sec.json')), self::coprocessor());
    }

    /** @return array<string, array{0: string, 1: string}> */
    public static function badPublicKeyFiles(): array
    {
        return [
            'a secret key file' => ['SECRET', 'invalid X25519 public key length'],
            'key names in capitals' => ['{"X25519_PUB_B64": "AAAA", "MLKEM1024_PUB_B64": "AAAA"}', 'invalid X25519 public key length'],
            'not an object' => ['["x"]', 'json: cannot unmarshal array into value of type key file'],
            'a value that is not text' => ['{"suite": 1}', 'json: cannot unmarshal number into field key file.suite of type string'],
            'bad base64' => ['{"x25519_pub_b64": "AA", "mlkem1024_pub_b64": ""}', 'illegal base64 data at input byte 0'],
            'no file' => ['', 'open %s: no such file or directory'],
        ];
    }

    /** @dataProvider badPublicKeyFiles */
    public function testBadPublicKeyFilesFailAsInTheProgram(string $content, string $expected): void
    {
        $this->keygen();
        $this->write('plain', 'x');
        if ($content === 'SECRET') {
            $content = $this->read('k.sec.json');
        }
        $pubPath = $this->path('bad.pub.json');
        if ($content !== '') {
            $this->write('bad.pub.json', $content);
        }
        $expected = sprintf($expected, $pubPath);
        self::assertSame($expected, $this->qorm2Error(['pq-seal', '-in', $this->path('plain'), '-pub', $pubPath, '-out', $this->path('b')]), 'the program');
        try {
            (new Bundle())->seal('x', 'plain', PublicKey::fromFile($pubPath), self::coprocessor());
            self::fail('sealed');
        } catch (Qorm2Exception $e) {
            self::assertSame($expected, $e->getMessage());
        }
    }

    /**
     * Near PHP's memory_limit, sealing and opening a 4 MiB bundle work or fail with a
     * Qorm2Exception, never with PHP's fatal error.
     */
    public function testNearTheMemoryLimitEveryFailureIsAQorm2Exception(): void
    {
        $this->keygen();
        $this->write('plain', random_bytes(4 << 20));
        $this->qorm2Ok(['pq-seal', '-in', $this->path('plain'), '-pub', $this->path('k.pub.json'), '-out', $this->path('b')]);
        $code = '$co = new Qorm2\Coprocessor(' . var_export(self::binary(), true) . ', 10, getenv("QORM2_PHP_COPROC") === "files" ? true : null);
            try {
                (new Qorm2\Bundle())->seal(file_get_contents("plain"), "f", Qorm2\PublicKey::fromFile("k.pub.json"), $co);
                echo "sealed, ", strlen((new Qorm2\Bundle())->open(file_get_contents("b"), Qorm2\SecretKey::fromFile("k.sec.json"), $co)->plaintext());
            } catch (Qorm2\Qorm2Exception $e) { echo $e->getMessage(); }';
        $outcomes = [];
        for ($limit = 16; $limit <= 52; $limit += 4) {
            [$status, $out, $err] = $this->php($code, ['memory_limit' => "{$limit}M"]);
            self::assertSame([0, ''], [$status, $err], "memory_limit {$limit}M: $out");
            self::assertMatchesRegularExpression("/^(sealed, )?(4194304|cannot allocate \\d+ bytes \\(PHP's memory_limit leaves \\d+\\))$/", $out, "memory_limit {$limit}M");
            $outcomes[] = $out;
        }
        self::assertStringStartsWith('cannot allocate', $outcomes[0]);
        self::assertSame('sealed, 4194304', end($outcomes));
    }

    public function testRefusedEncapsulationIsAnOperationRefusal(): void
    {
        $this->expectException(OperationRefusedException::class);
        (new Bundle())->seal('x', 'f', new PublicKey('', ''), self::coprocessor());
    }
}
