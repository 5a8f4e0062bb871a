// The test host's tile options: with --tile-template and --tile-ca its downloads reach the double over
// verified HTTPS, and nothing reaches it before the user's consent.
import assert from 'node:assert/strict';
import { after, before, test } from 'node:test';
import { startHost } from './harness.mjs';
import { startTileDouble } from './tile-double.mjs';

let tiles;
before(async () => {
    tiles = await startTileDouble();
});
after(async () => {
    await tiles?.close();
});

test('tiles come from the double only after consent, through a session of the current token', async () => {
    const host = await startHost({ hostArgs: tiles.hostArgs });
    try {
        const page = await host.page('main');
        const settings = await host.invoke(page, 'get_map_settings', { profileId: 'default' });
        assert.equal(settings.ok, true);
        assert.equal(settings.value.onlineAllowed, false);
        const refused = await host.invoke(page, 'start_map_session', {
            providerId: 'osm-standard',
            accessToken: settings.value.token,
        });
        assert.deepEqual(refused, { ok: false, error: 'map_online_disabled', type: 'string' });

        const saved = await host.invoke(page, 'set_map_settings', {
            profileId: 'default',
            expectedToken: settings.value.token,
            settings: { onlineAllowed: true, provider: 'osm-standard' },
        });
        assert.equal(saved.ok, true, saved.error);
        const session = await host.invoke(page, 'start_map_session', {
            providerId: 'osm-standard',
            accessToken: saved.value.token,
        });
        assert.equal(session.ok, true, session.error);
        assert.equal(tiles.requests.length, 0);

        const tile = await host.invoke(page, 'get_map_tile', { sessionId: session.value, z: 3, x: 1, y: 2 });
        assert.equal(tile.ok, true, tile.error);
        assert.match(tile.value, /^data:image\/png;base64,iVBORw0KGgo/);
        assert.deepEqual(await tiles.waitForRequests(1), ['/3/1/2.png']);

        // Cached now: the same tile is answered from disk.
        const again = await host.invoke(page, 'get_map_tile', { sessionId: session.value, z: 3, x: 1, y: 2 });
        assert.equal(again.value, tile.value);
        assert.equal(tiles.requests.length, 1);
    } finally {
        await host.close();
    }
});
