// The offline page's countdown to the shell's next automatic attempt. The shell keeps the
// schedule; this only shows it. Retry is a plain link and works without this script.
"use strict";

(() => {
    const main = document.querySelector("main");
    const countdown = document.getElementById("countdown");
    const retry = document.getElementById("retry");
    retry.focus();

    let left = Number(main.dataset.retryIn);
    if (!Number.isFinite(left)) {
        return;
    }
    const show = () => {
        // The texts come in the user's language from the shell; "{}" stands for the seconds.
        countdown.textContent =
            left > 0 ? main.dataset.countdown.replace("{}", String(left)) : main.dataset.trying;
    };
    show();
    const timer = setInterval(() => {
        left -= 1;
        show();
        if (left <= 0) {
            clearInterval(timer);
        }
    }, 1000);
})();
