// The header lamp "Online via brug": shown while the internet gateway reports that this
// device's traffic goes through another band device and is moving data. Installs
// `initGatewayLamp`; reads the state's "gateway" and asks "gateway/status" every 3000 ms
// while the page is visible.
(function (root) {
  'use strict';

  const POLL_MS = 3000;

  const { isObject } = root.MorvelDom || require('./dom-kit.js');

  // Whether the lamp shows for a gateway status.
  function lampOn(gateway) {
    return isObject(gateway) && gateway.via_bridge === true && gateway.transferring === true;
  }

  if (typeof module === 'object' && module.exports) {
    module.exports = { lampOn };
    return;
  }

  const doc = root.document;

  function initGatewayLamp(ctx) {
    const lamp = doc.getElementById('gatewayLamp');
    if (!lamp) {
      return null;
    }
    let polled = null;
    let shownGateway = null;
    let polling = false;
    const show = () => {
      lamp.hidden = !lampOn(polled || shownGateway);
    };
    root.setInterval(async () => {
      if (polling || doc.hidden || ctx.data() === null) {
        return;
      }
      polling = true;
      try {
        polled = await ctx.api('gateway/status', {});
        show();
      } catch (ignored) {
        // The lamp keeps what it showed until the next answer.
      } finally {
        polling = false;
      }
    }, POLL_MS);
    return {
      render(data) {
        const gateway = data && isObject(data.gateway) ? data.gateway : null;
        if (gateway !== shownGateway) {
          shownGateway = gateway;
          polled = null;
        }
        show();
      },
    };
  }

  root.initGatewayLamp = initGatewayLamp;
})(typeof window !== 'undefined' ? window : globalThis);
