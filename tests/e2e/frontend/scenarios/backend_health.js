// Asks the shell whether the backend answers.
scenario(async () => {
    await report("health", await call("check_backend_health", {}, 40000));
});
