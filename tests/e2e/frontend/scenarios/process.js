// Ends the program through the page, as the test's query asks: exit with a code, restart, or
// whatever the test's steps call.
scenario(async () => {
    const p = await (await fetch("/params.json")).json();
    await report("started", { action: p.action });
    if (p.action === "exit") {
        window.__TESSALUNE__.process.exit({ code: p.code });
    } else if (p.action === "restart") {
        window.__TESSALUNE__.process.restart();
    } else if (p.action === "steps") {
        await runSteps();
    }
});
