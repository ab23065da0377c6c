// Stores, reads and deletes a seed envelope through the real channel and keyring.
scenario(async () => {
    const envelope = JSON.stringify({ v: 1, seed: "s3cr3t \u2713 \u00e9", nonce: "A/b+C=" });
    const steps = [];
    steps.push(await call("keyring_is_available", {}, 20000));
    steps.push(await call("keyring_get_seed", { userId: "e2e-user" }, 20000));
    steps.push(await call("keyring_store_seed", { userId: "e2e-user", envelopeJson: envelope }, 20000));
    steps.push(await call("keyring_get_seed", { userId: "e2e-user" }, 20000));
    steps.push(await call("keyring_get_seed", { userId: "E2E-USER" }, 20000));
    steps.push(await call("keyring_delete_seed", { userId: "e2e-user" }, 20000));
    steps.push(await call("keyring_get_seed", { userId: "e2e-user" }, 20000));
    await report("keyring", { envelope, steps });
});
