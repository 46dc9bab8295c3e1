<?php

declare(strict_types=1);

namespace Qorm2\Tests;

use Qorm2\Container;
use Qorm2\PublicKey;
use Qorm2\Qorm2Exception;
use Qorm2\SecretKey;

/** Key files written by the library: their modes, and nothing ever replaced or left half-written. */
final class KeyFileWritingTest extends Qorm2TestCase
{
    /** @return array<string, array{0: \Closure(string): void, 1: int, 2: string}> writer, mode, content */
    private static function writers(): array
    {
        $sec = new SecretKey(random_bytes(32), random_bytes(3168));
        $pub = new PublicKey(random_bytes(32), random_bytes(1568));
        $key = random_bytes(32);
        return [
            'secret key' => [static fn (string $path) => $sec->writeFile($path), 0600, $sec->toJson()],
            'public key' => [static fn (string $path) => $pub->writeFile($path), 0644, $pub->toJson()],
            'master key' => [static fn (string $path) => Container::writeKeyFile($path, $key), 0600, base64_encode($key) . "\n"],
        ];
    }

    /** @return list<string> */
    private function files(): array
    {
        return array_values(array_diff(scandir($this->tempDir()) ?: [], ['.', '..']));
    }

    public function testKeyFilesHaveTheirModeFromTheStart(): void
    {
        $umask = umask(0); // a careless process: a plain fopen() would make 0666
        try {
            foreach (self::writers() as $name => [$write, $mode, $content]) {
                $write($this->path($name));
                clearstatcache();
                self::assertSame($mode, fileperms($this->path($name)) & 0777, $name);
                self::assertSame($content, $this->read($name), $name);
            }
        } finally {
            umask($umask);
        }
        self::assertSame(['master key', 'public key', 'secret key'], $this->files(), 'no temporary file is left');
    }

    public function testAnExistingKeyIsNeverReplaced(): void
    {
        $this->write('old', 'the old key');
        symlink($this->path('old'), $this->path('link to old'));
        symlink($this->path('nothing'), $this->path('dangling link'));
        foreach (self::writers() as $name => [$write]) {
            foreach (['old', 'link to old', 'dangling link'] as $existing) {
                try {
                    $write($this->path($existing));
                    self::fail("$name: wrote over $existing");
                } catch (Qorm2Exception $e) {
                    self::assertSame('refusing to replace the existing key ' . $this->path($existing) . ': move it away first', $e->getMessage());
                }
            }
            try {
                $write($this->path('no such folder/k'));
                self::fail("$name: wrote into a missing folder");
            } catch (Qorm2Exception $e) {
                self::assertSame('create ' . $this->path('no such folder/k') . ': no such file or directory', $e->getMessage());
            }
        }
        self::assertSame('the old key', $this->read('old'));
        self::assertSame(['dangling link', 'link to old', 'old'], $this->files(), 'nothing created, nothing left');
    }

    /** Writers racing for one name: exactly one key lands there, whole. */
    public function testWritersAtOnceLeaveOneWholeKey(): void
    {
        $procs = [];
        for ($i = 0; $i < 4; ++$i) {
            $script = $this->write("writer$i.php", '<?php require ' . var_export(__DIR__ . '/bootstrap.php', true) . ';'
                . 'try { Qorm2\Container::writeKeyFile("master.key", str_repeat("' . $i . '", 32)); echo "' . $i . '"; }'
                . 'catch (Qorm2\Qorm2Exception $e) { echo "-"; }');
            $procs[] = proc_open([PHP_BINARY, $script], [1 => ['pipe', 'w']], $pipes, $this->tempDir());
            $outputs[] = $pipes[1];
        }
        $results = '';
        foreach ($procs as $i => $proc) {
            $results .= stream_get_contents($outputs[$i]);
            fclose($outputs[$i]);
            self::assertSame(0, proc_close($proc));
        }
        self::assertSame(3, substr_count($results, '-'), $results);
        $winner = str_replace('-', '', $results);
        self::assertSame(base64_encode(str_repeat($winner, 32)) . "\n", $this->read('master.key'));
    }
}
