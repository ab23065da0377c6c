// What the page sees of the shell's page scripts, on the first load and after a reload.
scenario(async () => {
    const loads = Number(sessionStorage.getItem("loads") || 0) + 1;
    sessionStorage.setItem("loads", String(loads));
    const out = { early: window.__early };

    out.offset = new Date(2026, 0, 1).getTimezoneOffset();
    out.zones = [
        Intl.DateTimeFormat().resolvedOptions().timeZone,
        new Intl.DateTimeFormat().resolvedOptions().timeZone,
        new Intl.DateTimeFormat("en-GB", { timeZone: "Asia/Tokyo" }).resolvedOptions().timeZone,
        Intl.DateTimeFormat("de", { timeZone: "America/New_York" }).resolvedOptions().timeZone,
    ];

    const canvas = document.createElement("canvas");
    canvas.width = 2;
    canvas.height = 1;
    const context = canvas.getContext("2d");
    context.fillStyle = "rgb(200, 10, 10)";
    context.fillRect(0, 0, 2, 1);
    const red = () => context.getImageData(0, 0, 1, 1).data[0];
    const first = canvas.toDataURL();
    const afterFirst = red();
    const second = canvas.toDataURL();
    out.canvas = { afterFirst, afterSecond: red(), differ: first !== second };

    const gl = document.createElement("canvas").getContext("webgl");
    if (gl) {
        out.webgl = [gl.getParameter(0x9245), gl.getParameter(0x9246)];
    } else {
        out.webgl = null;
    }

    if (navigator.getBattery) {
        try {
            await navigator.getBattery();
            out.battery = "resolved";
        } catch (error) {
            out.battery = { name: error.name, message: error.message };
        }
    } else {
        out.battery = "absent";
    }

    out.hardwareConcurrency = navigator.hardwareConcurrency;
    out.platform = navigator.platform;
    try {
        navigator.platform = "changed";
        navigator.hardwareConcurrency = 64;
    } catch (error) {
        // Strict-mode pages get a TypeError; either way nothing changes.
    }
    out.afterWrite = [navigator.platform, navigator.hardwareConcurrency];
    out.writable = [
        Object.getOwnPropertyDescriptor(navigator, "platform").writable,
        Object.getOwnPropertyDescriptor(navigator, "hardwareConcurrency").writable,
    ];

    await report(`load-${loads}`, out);
    if (loads === 1) {
        location.reload();
    }
});
