<?php

declare(strict_types=1);

namespace Qorm2\Tests;

/** The README's quick start runs as written, and loses nothing when run again or without its input. */
final class ReadmeTest extends Qorm2TestCase
{
    private function quickStart(): string
    {
        $readme = (string) file_get_contents(__DIR__ . '/../README.md');
        self::assertSame(1, preg_match('/^## Quick start\n\n```php\n(.*?)```/ms', $readme, $m), 'no quick start in the README');
        $code = str_replace("require __DIR__ . '/vendor/autoload.php';", 'require ' . var_export(__DIR__ . '/bootstrap.php', true) . ';', $m[1], $count);
        self::assertSame(1, $count, 'the quick start loads the autoloader');
        return $this->write('quick-start.php', $code);
    }

    /** @return array{0: int, 1: string, 2: string} */
    private function runScript(string $script, string $dir): array
    {
        $env = getenv();
        $env['PATH'] = dirname(realpath(self::binary())) . PATH_SEPARATOR . ($env['PATH'] ?? '/usr/bin:/bin');
        $proc = proc_open([PHP_BINARY, $script], [0 => ['file', '/dev/null', 'r'], 1 => ['pipe', 'w'], 2 => ['pipe', 'w']], $pipes, $dir, $env);
        self::assertIsResource($proc);
        $out = stream_get_contents($pipes[1]);
        $err = stream_get_contents($pipes[2]);
        fclose($pipes[1]);
        fclose($pipes[2]);
        return [proc_close($proc), $out, $err];
    }

    public function testQuickStart(): void
    {
        $script = $this->quickStart();
        $work = $this->path('work');
        mkdir($work, 0700);
        try {
            [$status, $out, $err] = $this->runScript($script, $work);
            self::assertSame(1, $status, 'without report.pdf');
            self::assertStringContainsString("cannot read report.pdf\n", $err);
            self::assertSame([], array_values(array_diff(scandir($work), ['.', '..'])), 'nothing written without the input');

            file_put_contents("$work/report.pdf", "%PDF-1.7\nreport");
            [$status, $out, $err] = $this->runScript($script, $work);
            self::assertSame([0, "report.pdf application/pdf 15\ndata\nbool(true)\nbool(true)\nbool(false)\nfor Alice\n"], [$status, $out], $err);
            clearstatcache();
            foreach (['master.key' => 0600, 'alice.sec.json' => 0600, 'alice.pub.json' => 0644] as $file => $mode) {
                self::assertSame($mode, fileperms("$work/$file") & 0777, $file);
            }
            $this->qorm2Ok(['unseal', '-in', "$work/report.pdf.qorm2", '-keyfile', "$work/master.key", '-out', "$work/opened.pdf"]);
            self::assertSame("%PDF-1.7\nreport", file_get_contents("$work/opened.pdf"));

            // Run again: the key that opens report.pdf.qorm2 is not replaced.
            $key = file_get_contents("$work/master.key");
            [$status, , $err] = $this->runScript($script, $work);
            self::assertNotSame(0, $status);
            self::assertStringContainsString('refusing to replace the existing key master.key: move it away first', $err);
            self::assertSame($key, file_get_contents("$work/master.key"));
        } finally {
            foreach (scandir($work) ?: [] as $f) {
                if ($f !== '.' && $f !== '..') {
                    unlink("$work/$f");
                }
            }
            rmdir($work);
        }
    }
}
