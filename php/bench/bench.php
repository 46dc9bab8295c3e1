<?php

/**
 * Benchmark: coprocessor calls per second for each operation, and Container
 * seal/open against `qorm2 seal` / `qorm2 unseal` run through proc_open, for the
 * same data. Medians of several runs; the ratio is the figure to compare, since
 * absolute times drift on shared machines.
 *
 *     php bench/bench.php [path/to/qorm2] [runs]
 */

declare(strict_types=1);

require __DIR__ . '/../tests/bootstrap.php';

use Qorm2\Container;
use Qorm2\Coprocessor;

$binary = $argv[1] ?? (getenv('QORM2_BIN') ?: __DIR__ . '/../../build/release/qorm2');
$runs = (int) ($argv[2] ?? 15);
if (!is_executable($binary)) {
    fwrite(STDERR, "qorm2 not found at $binary\n");
    exit(1);
}

/** Median wall time in seconds of $fn over $runs runs (after one warm-up). */
function median(int $runs, callable $fn): float
{
    $fn();
    $times = [];
    for ($i = 0; $i < $runs; ++$i) {
        $t = hrtime(true);
        $fn();
        $times[] = (hrtime(true) - $t) / 1e9;
    }
    sort($times);
    return $times[intdiv($runs, 2)];
}

function program(string $binary, array $args): void
{
    $proc = proc_open(array_merge([$binary], $args), [1 => ['file', '/dev/null', 'w'], 2 => ['pipe', 'w']], $pipes);
    $err = stream_get_contents($pipes[2]);
    if (proc_close($proc) !== 0) {
        throw new RuntimeException("qorm2 failed: $err");
    }
}

$co = new Coprocessor($binary, 30);
$kem = $co->keygenKem();
$enc = $co->encapsHybrid($kem->publicKey->x25519, $kem->publicKey->mlkem1024);
$dsa = $co->keygenDsa();
$sig = $co->signDsa($dsa->secretKey(), 'benchmark message');

printf("Coprocessor (one qorm2 pq-coproc process per call), median of %d:\n", $runs);
$ops = [
    'keygenKem' => static fn () => $co->keygenKem(),
    'encapsHybrid' => static fn () => $co->encapsHybrid($kem->publicKey->x25519, $kem->publicKey->mlkem1024),
    'decapsHybrid' => static fn () => $co->decapsHybrid($kem->secretKey->x25519(), $kem->secretKey->mlkem1024(), $enc->ephemeralPublicKey, $enc->ciphertext),
    'keygenDsa' => static fn () => $co->keygenDsa(),
    'signDsa' => static fn () => $co->signDsa($dsa->secretKey(), 'benchmark message'),
    'verifyDsa' => static fn () => $co->verifyDsa($dsa->publicKey, 'benchmark message', $sig),
];
// The Windows path (answers through temporary files, the process polled), on this system.
$files = new Coprocessor($binary, 30, true);
$ops['keygenDsa (files)'] = static fn () => $files->keygenDsa();
$ops['decapsHybrid (files)'] = static fn () => $files->decapsHybrid($kem->secretKey->x25519(), $kem->secretKey->mlkem1024(), $enc->ephemeralPublicKey, $enc->ciphertext);
// Baseline: the same request written to a bare proc_open of the program, without
// the library's checks (what a hand-written wrapper costs at least).
$ops['(bare keygen_dsa)'] = static function () use ($binary): void {
    $proc = proc_open([$binary, 'pq-coproc'], [0 => ['pipe', 'r'], 1 => ['pipe', 'w'], 2 => ['pipe', 'w']], $pipes);
    fwrite($pipes[0], '{"op":"keygen_dsa"}');
    fclose($pipes[0]);
    stream_get_contents($pipes[1]);
    stream_get_contents($pipes[2]);
    proc_close($proc);
};
foreach ($ops as $name => $fn) {
    $t = median($runs, $fn);
    printf("  %-21s %8.2f ms  %7.1f calls/s\n", $name, $t * 1e3, 1 / $t);
}

$dir = sys_get_temp_dir() . '/qorm2-bench-' . bin2hex(random_bytes(4));
mkdir($dir, 0700);
$key = random_bytes(32);
file_put_contents("$dir/key", base64_encode($key));
$c = new Container();
printf("\nContainer::seal/open in memory against qorm2 seal/unseal through proc_open (files on %s), median of %d:\n", sys_get_temp_dir(), $runs);
printf("  %-6s %-5s %10s %12s %8s\n", 'size', 'op', 'PHP', 'qorm2', 'PHP/qorm2');
foreach (['1 KiB' => 1024, '1 MiB' => 1 << 20] as $label => $size) {
    $data = random_bytes($size);
    file_put_contents("$dir/in", $data);
    $text = $c->seal($data, $key, 'in');
    file_put_contents("$dir/in.qorm2", $text);
    $rows = [
        'seal' => [
            static fn () => $c->seal($data, $key, 'in'),
            static fn () => program($binary, ['seal', '-in', "$dir/in", '-keyfile', "$dir/key", '-out', "$dir/prog.qorm2"]),
        ],
        'open' => [
            static fn () => $c->open($text, $key),
            static fn () => program($binary, ['unseal', '-in', "$dir/in.qorm2", '-keyfile', "$dir/key", '-out', "$dir/prog.out"]),
        ],
    ];
    foreach ($rows as $op => [$php, $prog]) {
        $tp = median($runs, $php);
        $tq = median($runs, $prog);
        printf("  %-6s %-5s %8.3f ms %10.3f ms %8.3f\n", $label, $op, $tp * 1e3, $tq * 1e3, $tp / $tq);
    }
}
$data = random_bytes(1 << 20);
gc_collect_cycles();
$base = memory_get_usage();
if (function_exists('memory_reset_peak_usage')) {
    memory_reset_peak_usage();
}
$text = $c->seal($data, $key, 'in');
$sealPeak = memory_get_peak_usage() - $base;
$opened = $c->open($text, $key);
$openPeak = memory_get_peak_usage() - $base;
printf("\nPHP memory above the 1 MiB input: peak %.1f MiB while sealing, %.1f MiB up to the end of opening\n", $sealPeak / 1048576, $openPeak / 1048576);
array_map('unlink', glob("$dir/*"));
rmdir($dir);
