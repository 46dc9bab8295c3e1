<?php

declare(strict_types=1);

// The library's own PSR-4 autoloader, so that the tests need no `composer install`.
spl_autoload_register(static function (string $class): void {
    foreach (['Qorm2\\Tests\\' => __DIR__ . '/', 'Qorm2\\' => __DIR__ . '/../src/'] as $prefix => $dir) {
        if (str_starts_with($class, $prefix)) {
            $file = $dir . str_replace('\\', '/', substr($class, strlen($prefix))) . '.php';
            if (is_file($file)) {
                require $file;
            }
            return;
        }
    }
});
