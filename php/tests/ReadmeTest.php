<?php

declare(strict_types=1);

namespace Qorm2\Tests;

/**
 * The README's quick start runs as written: the shell line that makes its input, then
 * the script, which shows what the README shows, run after run, and writes nothing
 * without its input.
 */
final class ReadmeTest extends Qorm2TestCase
{
    /** @return array{0: string, 1: list<string>, 2: string} the script, the commands before it, the output shown */
    private function quickStart(): array
    {
        $readme = (string) file_get_contents(__DIR__ . '/../README.md');
        self::assertSame(1, preg_match('/^## Quick start\n(.*?)^## /ms', $readme, $section), 'no quick start in the README');
        self::assertSame(1, preg_match('/^```php\n(.*?)^```\n(.*)/ms', $section[1], $m), 'no PHP code in the quick start');
        [, $code, $after] = $m;
        $before = substr($section[1], 0, (int) strpos($section[1], "```php\n"));
        preg_match_all('/^    \$ (.*)$/m', $before, $commands);
        self::assertNotEmpty($commands[1], 'the quick start makes its input');
        self::assertSame(1, preg_match('/^    \$ php quick-start\.php\n((?:    .*\n)+)/m', $after, $shown), 'no output shown for the script');
        $code = str_replace("require __DIR__ . '/vendor/autoload.php';", 'require ' . var_export(__DIR__ . '/bootstrap.php', true) . ';', $code, $count);
        self::assertSame(1, $count, 'the quick start loads the autoloader');
        return [$this->write('quick-start.php', $code), $commands[1], (string) preg_replace('/^    /m', '', $shown[1])];
    }

    /**
     * Runs $command (an argument list, or a line for bash) in $dir with the program's
     * folder on PATH.
     *
     * @param list<string>|string $command
     * @return array{0: int, 1: string, 2: string}
     */
    private function runIn(array|string $command, string $dir): array
    {
        $env = getenv();
        $env['PATH'] = dirname(realpath(self::binary())) . PATH_SEPARATOR . ($env['PATH'] ?? '/usr/bin:/bin');
        $argv = is_string($command) ? ['bash', '-c', $command] : $command;
        $proc = proc_open($argv, [0 => ['file', '/dev/null', 'r'], 1 => ['pipe', 'w'], 2 => ['pipe', 'w']], $pipes, $dir, $env);
        self::assertIsResource($proc);
        $out = stream_get_contents($pipes[1]);
        $err = stream_get_contents($pipes[2]);
        fclose($pipes[1]);
        fclose($pipes[2]);
        return [proc_close($proc), $out, $err];
    }

    public function testQuickStart(): void
    {
        [$script, $commands, $shown] = $this->quickStart();
        $work = $this->path('work');
        mkdir($work, 0700);
        try {
            [$status, , $err] = $this->runIn([PHP_BINARY, $script], $work);
            self::assertSame(1, $status, 'without report.pdf');
            self::assertStringContainsString("cannot read report.pdf\n", $err);
            self::assertSame([], array_values(array_diff(scandir($work), ['.', '..'])), 'nothing written without the input');

            foreach ($commands as $command) {
                [$status, , $err] = $this->runIn($command, $work);
                self::assertSame(0, $status, "\$ $command: $err");
            }
            [$status, $out, $err] = $this->runIn([PHP_BINARY, $script], $work);
            self::assertSame([0, $shown], [$status, $out], $err);
            clearstatcache();
            foreach (['master.key' => 0600, 'alice.sec.json' => 0600, 'alice.pub.json' => 0644] as $file => $mode) {
                self::assertSame($mode, fileperms("$work/$file") & 0777, $file);
            }
            $this->qorm2Ok(['unseal', '-in', "$work/report.pdf.qorm2", '-keyfile', "$work/master.key", '-out', "$work/opened.pdf"]);
            self::assertSame(file_get_contents("$work/report.pdf"), file_get_contents("$work/opened.pdf"));

            // Run again: the same output, with the keys of the first run kept.
            $keys = array_map(fn (string $f) => file_get_contents("$work/$f"), ['master.key', 'alice.sec.json', 'alice.pub.json']);
            [$status, $out, $err] = $this->runIn([PHP_BINARY, $script], $work);
            self::assertSame([0, $shown], [$status, $out], $err);
            self::assertSame($keys, array_map(fn (string $f) => file_get_contents("$work/$f"), ['master.key', 'alice.sec.json', 'alice.pub.json']));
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
