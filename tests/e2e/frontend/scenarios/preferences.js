// A line of text at a fixed size, so the test can see what the text size setting does, and
// what the page sees of the window beside it. Makes the commands the test asks for.
scenario(async () => {
    const probe = document.createElement("span");
    probe.style.font = "20px sans-serif";
    probe.textContent = "Tessalune";
    document.body.append(probe);
    await report("ready", true);
    await runSteps({
        text_height: async () => probe.getBoundingClientRect().height,
        viewport: async () => ({
            width: window.innerWidth,
            height: window.innerHeight,
            ratio: window.devicePixelRatio,
            screen: [screen.width, screen.height],
        }),
    });
});
