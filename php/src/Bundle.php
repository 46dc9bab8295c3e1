<?php

declare(strict_types=1);

namespace Qorm2;

use Qorm2\Internal\Base64;
use Qorm2\Internal\Json;
use Qorm2\Internal\Secret;

/**
 * The sealed bundle (.cnsa2.qorm2) that `qorm2 pq-seal` writes and `qorm2
 * pq-unseal` reads: a container sealed under a hybrid X25519 + ML-KEM-1024 key,
 * wrapped with the ephemeral public key and the ML-KEM ciphertext. The key
 * encapsulation runs in the qorm2 coprocessor; the container is sealed and opened
 * here.
 */
final class Bundle
{
    private const FIELDS = [
        'format' => 'string', 'suite' => 'string', 'kem' => 'string', 'kdf' => 'string',
        'eph_x25519_pub_b64' => 'string', 'mlkem1024_ct_b64' => 'string', 'container' => 'value',
    ];

    private Container $container;

    public function __construct(?Container $container = null)
    {
        $this->container = $container ?? new Container();
    }

    /**
     * Seals $plaintext for the holder of $recipient's secret key; $filename is stored
     * in the container's metadata as given.
     *
     * @return string the bundle text (no line break at the end)
     * @throws Qorm2Exception as Coprocessor::encapsHybrid() and Container::seal()
     */
    public function seal(#[\SensitiveParameter] string $plaintext, string $filename, PublicKey $recipient, Coprocessor $coproc): string
    {
        $encapsulation = $coproc->encapsHybrid($recipient->x25519, $recipient->mlkem1024);
        $key = $encapsulation->sharedKey();
        try {
            $container = $this->container->seal($plaintext, $key, $filename, Container::DEFAULT_BUCKET, false);
        } finally {
            Secret::wipe($key);
            $encapsulation->wipe();
        }
        $members = [
            ['format', '"QORM2-CNSA2"'],
            ['suite', '"NSA-CNSA-2.0-HYBRID"'],
            ['kem', '"X25519+ML-KEM-1024"'],
            ['kdf', '"HKDF-SHA384"'],
            ['eph_x25519_pub_b64', Json::quote(Base64::encode($encapsulation->ephemeralPublicKey))],
            ['mlkem1024_ct_b64', Json::quote(Base64::encode($encapsulation->ciphertext))],
            ['container', Json::rewrite($container, 2, 1)],
        ];
        return Json::object($members, 2);
    }

    /**
     * Opens a bundle with the recipient's secret key.
     *
     * @throws Qorm2Exception the JSON reader's or base64 decoder's message, the
     *         coprocessor's refusal (for example "wrong size for ciphertext"), or the
     *         container's ("authentication failed: invalid key, passphrase, or
     *         tampered ciphertext" for another recipient's key)
     */
    public function open(string $bundleText, #[\SensitiveParameter] SecretKey $secret, Coprocessor $coproc): OpenedContainer
    {
        $b = ['eph_x25519_pub_b64' => '', 'mlkem1024_ct_b64' => ''];
        Json::bind($bundleText, self::FIELDS, 'Cnsa2Bundle', $b);
        $ephPub = Base64::decode($b['eph_x25519_pub_b64']);
        $ct = Base64::decode($b['mlkem1024_ct_b64']);
        $key = $coproc->decapsHybrid($secret->x25519(), $secret->mlkem1024(), $ephPub, $ct);
        try {
            $containerText = isset($b['container']) ? Json::raw($bundleText, $b['container']) : '';
            return $this->container->open($containerText, $key);
        } finally {
            Secret::wipe($key);
        }
    }
}
