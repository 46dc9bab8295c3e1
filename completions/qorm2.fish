# fish completion for qorm2
# The options of each command are those `qorm2 <command> -h` lists; a test compares
# the two (tests/packaging/completions_test.sh).

set -l commands keygen seal unseal inspect seal-stream open-stream unseal-stream watch split recover \
    pq-keygen pq-seal pq-unseal pq-coproc fips-status selftest version
complete -c qorm2 -f
complete -c qorm2 -n "not __fish_seen_subcommand_from $commands" -a keygen -d "Generate a master key"
complete -c qorm2 -n "not __fish_seen_subcommand_from $commands" -a seal -d "Seal a file into a .qorm2 container"
complete -c qorm2 -n "not __fish_seen_subcommand_from $commands" -a unseal -d "Open a .qorm2 container"
complete -c qorm2 -n "not __fish_seen_subcommand_from $commands" -a inspect -d "Show a container's public header"
complete -c qorm2 -n "not __fish_seen_subcommand_from $commands" -a seal-stream -d "Seal a file of any size into a .qorm2s stream"
complete -c qorm2 -n "not __fish_seen_subcommand_from $commands" -a open-stream -d "Open a .qorm2s stream"
complete -c qorm2 -n "not __fish_seen_subcommand_from $commands" -a unseal-stream -d "Open a .qorm2s stream"
complete -c qorm2 -n "not __fish_seen_subcommand_from $commands" -a watch -d "Seal what arrives in an inbox folder"
complete -c qorm2 -n "not __fish_seen_subcommand_from $commands" -a split -d "Split a key into Shamir shares"
complete -c qorm2 -n "not __fish_seen_subcommand_from $commands" -a recover -d "Recover a key from shares"
complete -c qorm2 -n "not __fish_seen_subcommand_from $commands" -a pq-keygen -d "Generate a hybrid post-quantum key pair"
complete -c qorm2 -n "not __fish_seen_subcommand_from $commands" -a pq-seal -d "Seal a file for a public key"
complete -c qorm2 -n "not __fish_seen_subcommand_from $commands" -a pq-unseal -d "Open a file sealed for your key"
complete -c qorm2 -n "not __fish_seen_subcommand_from $commands" -a pq-coproc -d "JSON coprocessor on standard input"
complete -c qorm2 -n "not __fish_seen_subcommand_from $commands" -a fips-status -d "Show the AES implementation in use"
complete -c qorm2 -n "not __fish_seen_subcommand_from $commands" -a selftest -d "Run the known-answer self-test"
complete -c qorm2 -n "not __fish_seen_subcommand_from $commands" -a version -d "Print the version"

# commands|option|kind|description, kind: file, dir, value (not a path) or flag
for entry in \
    "keygen|keychain|flag|Store generated key in OS Keychain / DPAPI" \
    "keygen|out|file|Optional path to save base64 key (0600)" \
    "seal|bucket|value|Fixed metadata padding bucket bytes (default 4096)" \
    "seal|fips|flag|Use AES-256-GCM-FIPS + HKDF-SHA384" \
    "seal|in|file|Input file path" \
    "seal|out|file|Output .qorm2 path (default: <in>.qorm2)" \
    "seal|pass|value|Derive key via Argon2id13 passphrase" \
    "seal|pass-stdin|flag|Read passphrase from stdin" \
    "seal unseal|key|value|Base64 32-byte master key" \
    "seal unseal|keychain|flag|Load key from OS Keychain / DPAPI" \
    "seal unseal|keyfile|file|Path to base64 key file" \
    "unseal|in|file|Input .qorm2 file" \
    "unseal|out|file|Output plaintext path" \
    "unseal|pass|value|Argon2id13 passphrase" \
    "unseal|pass-stdin|flag|Read passphrase from stdin" \
    "inspect|in|file|Input .qorm2 file" \
    "seal-stream|chunk|value|Chunk size in bytes (default 1048576)" \
    "seal-stream|in|file|Input file" \
    "seal-stream|out|file|Output .qorm2s stream file" \
    "open-stream unseal-stream|in|file|Input .qorm2s stream file" \
    "open-stream unseal-stream|out|file|Output file" \
    "seal-stream open-stream unseal-stream watch|key|value|Base64 32-byte key" \
    "seal-stream open-stream unseal-stream watch|keychain|flag|Use OS Keychain" \
    "seal-stream open-stream unseal-stream watch|keyfile|file|Key file" \
    "watch|dir|dir|Directory to watch" \
    "watch|once|flag|Scan once and exit" \
    "watch|out|dir|Output directory for sealed files" \
    "watch|remove-source|flag|Delete plaintext after sealing" \
    "watch|settle|value|Seconds without a change before sealing, on a network share (default 60)" \
    "split|k|value|Threshold required to recover (default 3)" \
    "split|key|value|Base64 secret to split" \
    "split|keyfile|file|File holding the base64 secret to split" \
    "split|n|value|Total shares (default 5)" \
    "pq-keygen|out|file|Optional output file prefix (<prefix>.pub.json / <prefix>.sec.json)" \
    "pq-seal|in|file|Input file" \
    "pq-seal|out|file|Output .cnsa2.qorm2" \
    "pq-seal|pub|file|Recipient .pub.json" \
    "pq-unseal|in|file|Input .cnsa2.qorm2" \
    "pq-unseal|out|file|Output plaintext path" \
    "pq-unseal|sec|file|Recipient .sec.json"
    set -l f (string split '|' -- $entry)
    set -l when "__fish_seen_subcommand_from $f[1]"
    switch $f[3]
        case file
            complete -c qorm2 -n $when -o $f[2] -r -F -d $f[4]
        case dir
            complete -c qorm2 -n $when -o $f[2] -x -a "(__fish_complete_directories)" -d $f[4]
        case value
            complete -c qorm2 -n $when -o $f[2] -x -d $f[4]
        case flag
            complete -c qorm2 -n $when -o $f[2] -d $f[4]
    end
end
