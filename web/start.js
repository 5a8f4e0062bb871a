// Minimal start-up: proves the bridge by asking for the window's start data and the build, and by seeing
// an unknown command rejected with the shell's own text.
(async function () {
    const status = document.getElementById('status');
    try {
        const bootstrap = await KestrovaBridge.invoke('get_window_bootstrap');
        const build = await KestrovaBridge.invoke('get_app_build_info');
        const refusal = await KestrovaBridge.invoke('no_such_command').then(() => null, (e) => e);
        if (refusal !== 'Command no_such_command not found') throw new Error('unexpected refusal: ' + refusal);
        status.textContent = `Kestrova ${build.version} – ${bootstrap.label}`;
        document.title = `Kestrova ${build.version} – ${bootstrap.label} – bridge ok`;
    } catch (error) {
        status.textContent = String(error);
        document.title = 'Kestrova – bridge failed';
    }
})();
