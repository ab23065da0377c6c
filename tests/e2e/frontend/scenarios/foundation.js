// Calls every foundation command through the real channel, including argument errors.
scenario(async () => {
    const cases = [
        ["get_backend_url", {}],
        ["get_ws_url", {}],
        ["is_dev_build", {}],
        ["get_available_servers", { ignored: true }],
        ["se_is_available", {}],
        ["se_wrap_seed", { userId: "u", seedB64: "not base64!" }],
        ["se_unwrap_seed", { userId: "u" }],
        ["se_get_attestation_chain", { userId: "u" }],
        ["se_get_security_level", { userId: "u" }],
        ["check_device_integrity", {}],
        ["set_secure_screen", { enabled: true }],
        ["get_secure_screen", {}],
        ["set_secure_screen", { enabled: "yes" }],
        ["whip_start", {}],
        ["whip_start", { port: null }],
        ["whip_start", { port: 65536 }],
        ["whip_start", { port: -1 }],
        ["whip_start", { port: 2.5 }],
        ["whip_start", { port: "80" }],
        ["whip_stop", {}],
        ["whip_is_running", {}],
        ["keyring_get_seed", {}],
        ["keyring_store_seed", { userId: "u" }],
        ["set_minimize_to_tray", { enabled: 1 }],
        ["set_minimize_to_tray", { enabled: true }],
        ["read_dropped_file", { path: "/nonexistent/tessalune-e2e" }],
        ["read_dropped_file", { path: "/proc/self/comm" }],
        ["read_dropped_file", {}],
        ["get_ws_url", "not an object"],
    ];
    const answers = [];
    for (const [cmd, args] of cases) {
        answers.push([cmd, args, await call(cmd, args)]);
    }
    await report("answers", answers);
});
