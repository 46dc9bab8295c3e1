<?php

declare(strict_types=1);

namespace Qorm2\Tests;

use Qorm2\Coprocessor;
use Qorm2\OperationRefusedException;
use Qorm2\ProgramException;
use Qorm2\Qorm2Exception;
use Qorm2\TimeoutException;

/** @group coprocessor */
final class CoprocessorTest extends Qorm2TestCase
{

    private static function assertRefused(string $expected, \Closure $call): void
    {
        try {
            $call();
            self::fail("no refusal, expected: $expected");
        } catch (OperationRefusedException $e) {
            self::assertSame($expected, $e->getMessage());
        }
    }

    public function testHybridKeysEncapsulateAndDecapsulateToTheSameKey(): void
    {
        $co = self::coprocessor();
        $pair = $co->keygenKem();
        self::assertSame(32, strlen($pair->publicKey->x25519));
        self::assertSame(1568, strlen($pair->publicKey->mlkem1024));
        self::assertSame(32, strlen($pair->secretKey->x25519()));
        self::assertSame(3168, strlen($pair->secretKey->mlkem1024()));
        self::assertSame(sodium_crypto_scalarmult_base($pair->secretKey->x25519()), $pair->publicKey->x25519);

        $enc = $co->encapsHybrid($pair->publicKey->x25519, $pair->publicKey->mlkem1024);
        self::assertSame(32, strlen($enc->ephemeralPublicKey));
        self::assertSame(1568, strlen($enc->ciphertext));
        $key = $co->decapsHybrid($pair->secretKey->x25519(), $pair->secretKey->mlkem1024(), $enc->ephemeralPublicKey, $enc->ciphertext);
        self::assertSame($enc->sharedKey(), $key);

        // A changed ciphertext of the right length is no error: it gives another key.
        $ct = $enc->ciphertext;
        $ct[7] = chr(ord($ct[7]) ^ 1);
        self::assertNotSame($key, $co->decapsHybrid($pair->secretKey->x25519(), $pair->secretKey->mlkem1024(), $enc->ephemeralPublicKey, $ct));
        self::assertNotSame($enc->sharedKey(), $co->encapsHybrid($pair->publicKey->x25519, $pair->publicKey->mlkem1024)->sharedKey());
    }

    public function testHybridRefusalsCarryTheProgramsMessages(): void
    {
        $co = self::coprocessor();
        $pair = $co->keygenKem();
        $xPub = $pair->publicKey->x25519;
        $mlPub = $pair->publicKey->mlkem1024;
        $xSec = $pair->secretKey->x25519();
        $mlSec = $pair->secretKey->mlkem1024();
        $enc = $co->encapsHybrid($xPub, $mlPub);
        $badHash = $mlSec;
        $badHash[3110] = chr(ord($badHash[3110]) ^ 1); // inside the stored hash H
        $lowOrder = str_repeat("\x00", 32);

        self::assertRefused('invalid X25519 public key length', static fn () => $co->encapsHybrid(substr($xPub, 1), $mlPub));
        self::assertRefused('invalid X25519 public key length', static fn () => $co->encapsHybrid('', ''));
        self::assertRefused('invalid ML-KEM-1024 public key: wrong size for public key', static fn () => $co->encapsHybrid($xPub, substr($mlPub, 1)));
        self::assertRefused('invalid ML-KEM-1024 public key: invalid public key', static fn () => $co->encapsHybrid($xPub, str_repeat("\xff", 1568)));
        self::assertRefused('bad X25519 remote ECDH input: low order point', static fn () => $co->encapsHybrid($lowOrder, $mlPub));
        self::assertRefused('invalid X25519 key length', static fn () => $co->decapsHybrid($xSec . 'x', $mlSec, $enc->ephemeralPublicKey, $enc->ciphertext));
        self::assertRefused('invalid X25519 key length', static fn () => $co->decapsHybrid($xSec, '', substr($enc->ephemeralPublicKey, 1), $enc->ciphertext));
        self::assertRefused('invalid ML-KEM-1024 private key: wrong size for private key', static fn () => $co->decapsHybrid($xSec, substr($mlSec, 1), $enc->ephemeralPublicKey, $enc->ciphertext));
        self::assertRefused('invalid ML-KEM-1024 private key: invalid private key', static fn () => $co->decapsHybrid($xSec, $badHash, $enc->ephemeralPublicKey, $enc->ciphertext));
        self::assertRefused('bad X25519 remote ECDH input: low order point', static fn () => $co->decapsHybrid($xSec, $mlSec, $lowOrder, $enc->ciphertext));
        self::assertRefused('wrong size for ciphertext', static fn () => $co->decapsHybrid($xSec, $mlSec, $enc->ephemeralPublicKey, substr($enc->ciphertext, 1)));
    }

    public function testSignaturesVerifyAndChangedOnesDoNot(): void
    {
        $co = self::coprocessor();
        $pair = $co->keygenDsa();
        self::assertSame(2592, strlen($pair->publicKey));
        self::assertSame(4896, strlen($pair->secretKey()));
        $message = "message with \x00 bytes <&>";
        $sig = $co->signDsa($pair->secretKey(), $message);
        self::assertSame(4627, strlen($sig));
        self::assertSame($sig, $co->signDsa($pair->secretKey(), $message), 'signing is deterministic');
        self::assertTrue($co->verifyDsa($pair->publicKey, $message, $sig));
        self::assertTrue($co->verifyDsa($pair->publicKey, '', $co->signDsa($pair->secretKey(), '')));

        $changed = $sig;
        $changed[10] = chr(ord($changed[10]) ^ 1);
        self::assertFalse($co->verifyDsa($pair->publicKey, $message, $changed));
        self::assertFalse($co->verifyDsa($pair->publicKey, $message . '.', $sig));
        self::assertFalse($co->verifyDsa($pair->publicKey, $message, substr($sig, 0, -1)));
        self::assertFalse($co->verifyDsa($pair->publicKey, $message, ''));
        self::assertFalse($co->verifyDsa($co->keygenDsa()->publicKey, $message, $sig));

        self::assertRefused('invalid ML-DSA-87 public key: wrong size for public key', static fn () => $co->verifyDsa($pair->publicKey . 'x', $message, $sig));
        self::assertRefused('invalid ML-DSA-87 private key: wrong size for private key', static fn () => $co->signDsa(substr($pair->secretKey(), 1), $message));
    }

    public function testMissingProgram(): void
    {
        foreach (['/nonexistent/qorm2', 'qorm2-not-installed-anywhere', __FILE__] as $binary) {
            try {
                self::coprocessor($binary)->keygenDsa();
                self::fail("ran $binary");
            } catch (ProgramException $e) {
                self::assertStringContainsString($binary, $e->getMessage());
            }
        }
    }

    public function testDefaultLooksUpQorm2OnPath(): void
    {
        $path = getenv('PATH');
        putenv('PATH=' . dirname(realpath(self::binary())) . PATH_SEPARATOR . $path);
        try {
            self::assertSame(2592, strlen(self::coprocessor('qorm2')->keygenDsa()->publicKey));
        } finally {
            putenv('PATH=' . $path);
        }
    }

    public function testTheWorkingDirectoryIsNotSearched(): void
    {
        $this->write('qorm2', "#!/bin/sh\necho '{\"ok\":true}'\n");
        chmod($this->path('qorm2'), 0700);
        $path = getenv('PATH');
        $cwd = getcwd();
        chdir($this->tempDir());
        putenv('PATH=:.:tools');
        try {
            self::coprocessor('qorm2')->keygenDsa();
            self::fail('ran ./qorm2');
        } catch (ProgramException $e) {
            self::assertStringContainsString('not found on PATH', $e->getMessage());
        } finally {
            putenv('PATH=' . $path);
            chdir($cwd);
        }
    }

    public function testTimeoutKillsTheProgram(): void
    {
        $pidFile = $this->path('pid');
        $co = self::coprocessor($this->standIn("echo \$\$ > '$pidFile'\nexec sleep 30"), 0.5);
        $start = microtime(true);
        try {
            $co->keygenKem();
            self::fail('no timeout');
        } catch (TimeoutException $e) {
            self::assertStringContainsString('did not answer within 0.5 s', $e->getMessage());
        }
        $elapsed = microtime(true) - $start;
        self::assertLessThan(5.0, $elapsed);
        self::assertGreaterThanOrEqual(0.5, $elapsed);
        $pid = (int) trim($this->read('pid'));
        self::assertGreaterThan(0, $pid);
        self::assertFalse(posix_kill($pid, 0), 'the stand-in is still running');
    }

    public function testAProgramThatClosesItsOutputButDoesNotEndTimesOut(): void
    {
        $co = self::coprocessor($this->standIn("exec >&- 2>&-\nexec sleep 30"), 0.5);
        $this->expectException(TimeoutException::class);
        $co->keygenDsa();
    }

    /** @return array<string, array{0: string, 1: string}> */
    public static function brokenPrograms(): array
    {
        return [
            'writes to standard error' => ["cat >/dev/null; echo '{\"ok\":true}'; echo oops >&2", 'wrote to standard error (exit status 0): oops'],
            'answers nothing' => ['cat >/dev/null; exit 0', 'gave no answer line (exit status 0)'],
            'answers two lines' => ["cat >/dev/null; printf '{\"ok\":true}\\n{}\\n'", 'gave no answer line'],
            'answers no JSON' => ["cat >/dev/null; echo 'hello'", 'answered something that is not a response'],
            'status does not fit the answer' => ["cat >/dev/null; echo '{\"ok\":true,\"signature_b64\":\"AA==\"}'; exit 1", 'ended with status 1 after answering ok=true'],
            'answer misses a member' => ["cat >/dev/null; echo '{\"ok\":true}'", 'answered keygen_dsa without a valid "mldsa87_pub_b64"'],
            'killed by a signal' => ['cat >/dev/null; kill -9 $$', 'was killed by signal 9'],
            'writes without end' => ['cat >/dev/null; exec yes', 'wrote more than 1048576 bytes'],
            'does not read its input' => ["exec <&-; echo '{\"ok\":false,\"error\":\"no\"}'; exit 1", ''],
        ];
    }

    /** @dataProvider brokenPrograms */
    public function testProgramsThatBreakTheProtocol(string $script, string $message): void
    {
        $co = self::coprocessor($this->standIn($script), 5);
        try {
            $co->keygenDsa();
            self::fail('accepted');
        } catch (OperationRefusedException $e) {
            self::assertSame('', $message, 'refused: ' . $e->getMessage());
            self::assertSame('no', $e->getMessage());
        } catch (ProgramException $e) {
            self::assertNotSame('', $message);
            self::assertStringContainsString($message, $e->getMessage());
        }
    }

    /**
     * The answer through files (the Windows path): each file is made for its owner
     * alone, and emptied and deleted once read. The stand-in keeps a hard link to its
     * answer's file to see what is left of it.
     */
    public function testAnswerFilesAreOwnerOnlyAndEmptiedAfterUse(): void
    {
        if (!is_dir('/proc/self/fd')) {
            self::markTestSkipped('needs /proc/self/fd to find the answer file');
        }
        $sec = base64_encode(random_bytes(4896));
        $answer = json_encode(['ok' => true, 'mldsa87_pub_b64' => base64_encode(random_bytes(2592)), 'mldsa87_sec_b64' => $sec]);
        $dir = $this->tempDir();
        $co = new Coprocessor($this->standIn(<<<SH
            cat >/dev/null
            file=\$(readlink /proc/\$\$/fd/1)
            stat -c %a "\$file" > '$dir/mode'
            ln -L /proc/\$\$/fd/1 "\$file.kept" && echo "\$file" > '$dir/path'
            echo '$answer'
            SH), 10, true);
        $pair = $co->keygenDsa();
        self::assertSame($sec, base64_encode($pair->secretKey()));
        $file = trim($this->read('path'));
        try {
            self::assertSame('600', trim($this->read('mode')));
            self::assertFileDoesNotExist($file);
            clearstatcache();
            self::assertSame(0, filesize("$file.kept"), 'the answer file still holds the answer');
        } finally {
            @unlink("$file.kept");
        }
    }

    public function testLargeMessagesAndSeveralCallersAtOnce(): void
    {
        $co = self::coprocessor();
        $pair = $co->keygenDsa();
        $message = random_bytes(3 << 20);
        $sig = $co->signDsa($pair->secretKey(), $message);
        self::assertTrue($co->verifyDsa($pair->publicKey, $message, $sig));

        // Several PHP processes, each with its own coprocessors, share nothing.
        $script = $this->write('worker.php', '<?php require ' . var_export(__DIR__ . '/bootstrap.php', true) . ';'
            . '$co = new Qorm2\Coprocessor(' . var_export(self::binary(), true) . ', 10, getenv("QORM2_PHP_COPROC") === "files" ? true : null);'
            . 'for ($i = 0; $i < 5; ++$i) { $p = $co->keygenKem(); $e = $co->encapsHybrid($p->publicKey->x25519, $p->publicKey->mlkem1024);'
            . 'if ($co->decapsHybrid($p->secretKey->x25519(), $p->secretKey->mlkem1024(), $e->ephemeralPublicKey, $e->ciphertext) !== $e->sharedKey()) { exit(3); } }');
        $procs = [];
        for ($i = 0; $i < 4; ++$i) {
            $procs[] = proc_open([PHP_BINARY, $script], [], $pipes);
        }
        foreach ($procs as $proc) {
            self::assertSame(0, proc_close($proc));
        }
    }

    /** Near PHP's memory_limit, signing an 8 MiB message works or fails with a Qorm2Exception, never with PHP's fatal error. */
    public function testNearTheMemoryLimitEveryFailureIsAQorm2Exception(): void
    {
        $code = '$co = new Qorm2\Coprocessor(' . var_export(self::binary(), true) . ', 10, getenv("QORM2_PHP_COPROC") === "files" ? true : null);
            $key = $co->keygenDsa()->secretKey();
            try { echo strlen($co->signDsa($key, str_repeat("m", 8 << 20))); } catch (Qorm2\Qorm2Exception $e) { echo $e->getMessage(); }';
        $outcomes = [];
        for ($limit = 20; $limit <= 40; $limit += 4) {
            [$status, $out, $err] = $this->php($code, ['memory_limit' => "{$limit}M"]);
            self::assertSame([0, ''], [$status, $err], "memory_limit {$limit}M: $out");
            self::assertMatchesRegularExpression("/^(4627|cannot allocate \\d+ bytes \\(PHP's memory_limit leaves \\d+\\))$/", $out, "memory_limit {$limit}M");
            $outcomes[] = $out;
        }
        self::assertStringStartsWith('cannot allocate', $outcomes[0]);
        self::assertSame('4627', end($outcomes));
    }

    public function testRefusalsAreQorm2Exceptions(): void
    {
        $this->expectException(Qorm2Exception::class);
        self::coprocessor()->signDsa('', '');
    }
}
