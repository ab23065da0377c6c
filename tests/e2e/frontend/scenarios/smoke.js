// The front end is up and talks to the shell: where the page is, whether it is on screen (a
// view that is not mapped stays hidden and paints no frames), and one command's answer.
scenario(async () => {
    const visible = new Promise((resolve) => {
        const check = () => {
            if (document.visibilityState === "visible") {
                requestAnimationFrame(() => requestAnimationFrame(() => resolve(true)));
            } else {
                document.addEventListener("visibilitychange", check, { once: true });
            }
        };
        check();
    });
    await report("smoke", {
        location: location.href,
        api: window.__early.api,
        painted: await Promise.race([visible, new Promise((resolve) => setTimeout(() => resolve(false), 20000))]),
        answer: await call("is_dev_build", {}),
    });
});
