<?php

declare(strict_types=1);

namespace Qorm2\Tests;

use Qorm2\Bundle;
use Qorm2\Container;
use Qorm2\DsaKeyPair;
use Qorm2\Encapsulation;
use Qorm2\OpenedContainer;
use Qorm2\Qorm2Exception;
use Qorm2\SecretKey;

/**
 * Exceptions are logged with their traces; with PHP's default
 * zend.exception_ignore_args=0 a trace holds every argument of every frame. None
 * may hold a passphrase, a key, a secret key or a plaintext, whole or in base64.
 */
final class SecretsInTracesTest extends Qorm2TestCase
{
    private const MASTER_KEY = 'master-key:0123456789abcdefghijk';
    private const PLAINTEXT = 'plaintext: the launch codes are 0000';

    /** @var array<string, string|false> */
    private array $ini = [];

    protected function setUp(): void
    {
        // As in a php.ini without the production settings; whole arguments, not 15 bytes.
        foreach (['zend.exception_ignore_args' => '0', 'zend.exception_string_param_max_len' => '1000000'] as $name => $value) {
            $this->ini[$name] = ini_set($name, $value);
        }
    }

    protected function tearDown(): void
    {
        foreach ($this->ini as $name => $value) {
            ini_set($name, (string) $value);
        }
        parent::tearDown();
    }

    /**
     * Runs $call, which must throw a Qorm2Exception, and checks that neither the
     * exception's text nor its trace's arguments hold any of the secrets.
     *
     * @param array<string, string> $secrets
     */
    private static function assertNoSecretIn(\Closure $call, array $secrets): void
    {
        try {
            $call();
            self::fail('no exception');
        } catch (Qorm2Exception $e) {
            $forms = [];
            foreach ($secrets as $name => $secret) {
                // A prefix of a whole number of base64 groups is the prefix of the whole text's base64.
                $forms["$name"] = substr($secret, 0, 24);
                $forms["$name in base64"] = base64_encode(substr($secret, 0, 24));
            }
            $text = (string) $e;
            $args = [];
            for ($t = $e; $t !== null; $t = $t->getPrevious()) {
                foreach ($t->getTrace() as $frame) {
                    // The library's frames; this test's own hold the secrets it looks for.
                    if (str_starts_with($frame['class'] ?? '', 'Qorm2\\') && !str_starts_with($frame['class'], 'Qorm2\\Tests\\')) {
                        $args[] = $frame['args'] ?? [];
                    }
                }
            }
            self::assertNotSame([], array_merge(...$args), 'the trace holds no arguments at all: the test sees nothing');
            array_walk_recursive($args, static function (mixed $arg) use ($forms): void {
                self::assertFalse(is_object($arg) && in_array($arg::class, [SecretKey::class, DsaKeyPair::class, Encapsulation::class, OpenedContainer::class], true),
                    'a secret-holding object is an argument in the trace');
                if (is_string($arg)) {
                    foreach ($forms as $name => $form) {
                        self::assertStringNotContainsString($form, $arg, "the trace holds the $name");
                    }
                }
            });
            foreach ($forms as $name => $form) {
                self::assertStringNotContainsString($form, $text, "(string) \$e holds the $name");
            }
        }
    }

    public function testContainerSecrets(): void
    {
        $c = new Container();
        $text = $c->seal(self::PLAINTEXT, self::MASTER_KEY, 'f');
        $wrongKey = str_replace('master', 'wrong!', self::MASTER_KEY);
        $passphraseText = $c->sealWithPassphrase(self::PLAINTEXT, 'correct horse battery', 'f');
        $salt = base64_decode(json_decode($passphraseText, true)['kdf_salt_b64']);
        $derived = sodium_crypto_pwhash(32, 'incorrect horse battery', $salt, 2, 67108864, SODIUM_CRYPTO_PWHASH_ALG_ARGON2ID13);
        // An inner record that breaks after the data: the reader fails with the payload in hand.
        $inner = '{"meta":{},"data_b64":"' . base64_encode(self::PLAINTEXT) . '", "x": tru}';
        $broken = self::craft(pack('N', strlen($inner)) . $inner, self::MASTER_KEY);

        $cases = [
            'open with the wrong key' => [static fn () => $c->open($text, $wrongKey), ['wrong key' => $wrongKey]],
            'open with a short key' => [static fn () => $c->open($text, substr(self::MASTER_KEY, 1)), ['key' => substr(self::MASTER_KEY, 1)]],
            'seal with a short key' => [static fn () => $c->seal(self::PLAINTEXT, substr(self::MASTER_KEY, 1), 'f'),
                ['plaintext' => self::PLAINTEXT, 'key' => substr(self::MASTER_KEY, 1)]],
            'passphrase seal with a bucket too large' => [static fn () => $c->sealWithPassphrase(self::PLAINTEXT, 'correct horse battery', 'f', PHP_INT_MAX),
                ['plaintext' => self::PLAINTEXT, 'passphrase' => 'correct horse battery']],
            'open with the wrong passphrase' => [static fn () => $c->openWithPassphrase($passphraseText, 'incorrect horse battery'),
                ['passphrase' => 'incorrect horse battery', 'derived key' => $derived]],
            'an inner record that is not JSON' => [static fn () => $c->open($broken, self::MASTER_KEY),
                ['plaintext' => self::PLAINTEXT, 'key' => self::MASTER_KEY]],
        ];
        foreach ($cases as [$call, $secrets]) {
            self::assertNoSecretIn($call, $secrets);
        }
    }

    /** @group coprocessor */
    public function testCoprocessorSecrets(): void
    {
        $co = self::coprocessor();
        $kem = $co->keygenKem();
        $xSec = $kem->secretKey->x25519();
        $mlSec = $kem->secretKey->mlkem1024();
        $enc = $co->encapsHybrid($kem->publicKey->x25519, $kem->publicKey->mlkem1024);
        $dsa = $co->keygenDsa();
        $dsaSec = $dsa->secretKey();
        $kemSecrets = ['X25519 secret key' => $xSec, 'ML-KEM secret key' => $mlSec];
        $secKey = $kem->secretKey->toJson();
        $answerSecret = base64_decode('c2VjcmV0IGtleSBpbiBhIGJyb2tlbiBhbnN3ZXIgISE=');
        $brokenAnswer = self::coprocessor($this->standIn("cat >/dev/null; echo '{\"ok\":true,\"mldsa87_sec_b64\":\"c2VjcmV0IGtleSBpbiBhIGJyb2tlbiBhbnN3ZXIgISE=\"}'"));

        $cases = [
            'decapsulation refused' => [static fn () => $co->decapsHybrid($xSec, $mlSec, $enc->ephemeralPublicKey, substr($enc->ciphertext, 1)), $kemSecrets],
            'signing refused' => [static fn () => $co->signDsa(substr($dsaSec, 1), self::PLAINTEXT), ['ML-DSA secret key' => substr($dsaSec, 1)]],
            'no program to sign with' => [static fn () => self::coprocessor('/nonexistent/qorm2')->signDsa($dsaSec, 'm'), ['ML-DSA secret key' => $dsaSec]],
            'an answer without a member' => [static fn () => $brokenAnswer->keygenDsa(), ['secret key in the answer' => $answerSecret]],
            'a bundle for someone else' => [static fn () => (new Bundle())->open((new Bundle())->seal(self::PLAINTEXT, 'f', $co->keygenKem()->publicKey, $co), $kem->secretKey, $co),
                $kemSecrets + ['plaintext' => self::PLAINTEXT]],
            'a secret key file that is not base64' => [static fn () => SecretKey::fromJson(str_replace('"mlkem1024_sec_b64": "', '"mlkem1024_sec_b64": "*', $secKey)),
                ['X25519 secret key' => $xSec]],
        ];
        foreach ($cases as [$call, $secrets]) {
            self::assertNoSecretIn($call, $secrets);
        }
    }
}
