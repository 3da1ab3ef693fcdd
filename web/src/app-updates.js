// Application updates ("Appversie en updates"): the installed version and the state of the
// last check in the settings area, a banner under the header for a newer release
// ("DOWNLOAD UPDATE", "LATER"), the download after a confirmation, and the folder it went to
// ("MAP OPENEN"). The page checks 8 s after the start and every 30 minutes without force (at
// most every six hours, ten minutes after a failure), and with force on "CONTROLEER OP
// UPDATES". A release counts only when its address is a file under the service's
// "/downloads/" with the extension apk, exe or zip and without "..".
//
// Installs `initAppUpdates` (also a node module with its rules, for the page's unit tests).
(function (root) {
  'use strict';

  const ORIGIN = 'https://app.morvel.nl';
  const DOWNLOADS = `${ORIGIN}/downloads/`;
  const FIRST_CHECK_MS = 8000;
  const TICK_MS = 30 * 60 * 1000;
  const SUCCESS_GAP_MS = 6 * 60 * 60 * 1000;
  const FAILURE_GAP_MS = 10 * 60 * 1000;
  const LATER_KEY = 'morvel.update.later';

  const { isObject } = root.MorvelDom || require('./dom-kit.js');

  // Whether a release's address is one the page offers.
  function releaseCounts(url) {
    if (typeof url !== 'string' || !url.startsWith(DOWNLOADS)) {
      return false;
    }
    const name = url.slice(DOWNLOADS.length);
    return (
      name !== '' &&
      !name.includes('..') &&
      !name.includes('/') &&
      !name.includes('\\') &&
      !/[?#%]/.test(name) &&
      /\.(apk|exe|zip)$/.test(name)
    );
  }

  // The release a check answer offers, or null.
  function offered(answer) {
    const release =
      isObject(answer) && answer.status === 'available' && isObject(answer.release)
        ? answer.release
        : null;
    return release &&
      typeof release.version === 'string' &&
      Number.isFinite(release.size) &&
      releaseCounts(release.url)
      ? release
      : null;
  }

  function megabytes(bytes) {
    return `${(bytes / 1000000).toFixed(1).replace('.', ',')} MB`;
  }

  function stateText(answer) {
    const release = offered(answer);
    if (release) {
      return `Nieuwe versie ${release.version} beschikbaar. (${megabytes(release.size)})`;
    }
    return 'Je hebt de nieuwste versie.';
  }

  // Whether a check without force is due: never checked, six hours after a success, ten
  // minutes after a failure.
  function due(last, nowMs) {
    if (!last) {
      return true;
    }
    return nowMs - last.at >= (last.failed ? FAILURE_GAP_MS : SUCCESS_GAP_MS);
  }

  // Whether a download's answer is the file of the release the user confirmed: a stored path,
  // the same version and the same size.
  function downloadMatches(answer, chosen) {
    return (
      isObject(answer) &&
      isObject(chosen) &&
      typeof answer.path === 'string' &&
      answer.path !== '' &&
      answer.version === chosen.version &&
      answer.size === chosen.size
    );
  }

  if (typeof module === 'object' && module.exports) {
    module.exports = { releaseCounts, offered, megabytes, stateText, due, downloadMatches };
    return;
  }

  const doc = root.document;

  function initAppUpdates(ctx) {
    const area = doc.getElementById('settingsArea');
    const header = doc.querySelector('.topbar');
    if (!area || !header || !root.MorvelDom) {
      return null;
    }
    const { h, button } = root.MorvelDom;
    const errorText = (error) => root.MorvelNative.errorText(error);
    const version = h('p', { id: 'updatesVersion', className: 'muted-line' });
    const state = h('p', { id: 'updatesState', attrs: { role: 'status' } });
    const checkButton = button('updatesCheck', 'CONTROLEER OP UPDATES');
    const openFolder = button('updatesOpen', 'MAP OPENEN');
    openFolder.hidden = true;
    const done = h('p', { id: 'updatesDone', hidden: true });
    const confirm = h('div', { id: 'updateConfirm', className: 'update-confirm', hidden: true });
    area.append(
      h('details', { id: 'updatesSection', className: 'section' }, [
        h('summary', { text: 'Appversie en updates' }),
        h('div', { className: 'section-body' }, [version, state, checkButton, done, openFolder]),
      ]),
    );
    const bannerText = h('span', { id: 'updateBannerText' });
    const download = button('updateDownload', 'DOWNLOAD UPDATE');
    const later = button('updateLater', 'LATER');
    const banner = h(
      'div',
      { id: 'updateBanner', className: 'update-banner', hidden: true, attrs: { role: 'status' } },
      [bannerText, h('div', { className: 'button-row' }, [download, later])],
    );
    header.after(banner, confirm);

    let current = '';
    let release = null;
    let last = null;
    let checking = false;
    let downloading = false;

    const laterFor = () => {
      try {
        return root.localStorage.getItem(LATER_KEY);
      } catch (ignored) {
        return null;
      }
    };

    function showBanner() {
      banner.hidden = !release || laterFor() === release.version || downloading;
      if (release) {
        bannerText.textContent = `Nieuwe versie ${release.version} beschikbaar.`;
      }
    }

    async function check(force) {
      if (checking || downloading) {
        return;
      }
      checking = true;
      checkButton.disabled = true;
      state.textContent = 'Controleren op updates…';
      try {
        const answer = await ctx.invoke('app_update_check', { force });
        release = offered(answer);
        state.textContent = stateText(answer);
        last = { at: Date.now(), failed: false };
      } catch (error) {
        state.textContent = errorText(error);
        last = { at: Date.now(), failed: true };
      } finally {
        checking = false;
        checkButton.disabled = false;
        showBanner();
      }
    }

    function askDownload() {
      if (!release) {
        return;
      }
      const chosen = release;
      const yes = button('updateConfirmYes', 'DOWNLOADEN');
      const no = button('updateConfirmNo', 'ANNULEREN');
      confirm.replaceChildren(
        h('p', {
          text:
            `Versie ${chosen.version} downloaden (${megabytes(chosen.size)})? Dit gebruikt ` +
            `${megabytes(chosen.size)} aan data; het bestand komt rechtstreeks via HTTPS van app.morvel.nl en ` +
            'wordt daarna op volledigheid gecontroleerd. De app kan daarna sluiten om bij te werken.',
        }),
        h('div', { className: 'button-row' }, [yes, no]),
      );
      confirm.hidden = false;
      no.addEventListener('click', () => {
        confirm.hidden = true;
      });
      yes.addEventListener('click', async () => {
        confirm.hidden = true;
        downloading = true;
        showBanner();
        state.textContent = 'Update downloaden…';
        try {
          const answer = await ctx.invoke('app_update_download', {
            confirmedRelease: chosen,
            confirmed: true,
          });
          state.textContent = 'Updatebestand controleren…';
          await new Promise((resolve) => root.requestAnimationFrame(() => resolve()));
          if (!downloadMatches(answer, chosen)) {
            state.textContent = `Het gedownloade bestand hoort niet bij versie ${chosen.version}. Start het niet en download opnieuw.`;
            return;
          }
          state.textContent = 'Update gedownload.';
          const path = answer.path;
          done.textContent =
            `Versie ${chosen.version} is gedownload naar ${path}. Open de map met MAP OPENEN ` +
            'en start het bestand om bij te werken.';
          done.hidden = false;
          openFolder.hidden = false;
          release = null;
        } catch (error) {
          state.textContent = errorText(error);
        } finally {
          downloading = false;
          showBanner();
        }
      });
    }

    download.addEventListener('click', askDownload);
    later.addEventListener('click', () => {
      try {
        root.localStorage.setItem(LATER_KEY, release ? release.version : '');
      } catch (ignored) {
        // Without storage the banner comes back at the next check.
      }
      showBanner();
    });
    checkButton.addEventListener('click', () => check(true));
    openFolder.addEventListener('click', async () => {
      try {
        await ctx.invoke('app_update_open', {});
      } catch (error) {
        done.textContent = errorText(error);
      }
    });
    ctx.invoke('app_update_info', {}).then(
      (info) => {
        current = isObject(info) && typeof info.current === 'string' ? info.current : '';
        version.textContent = `Versie ${current}`;
      },
      () => {},
    );
    root.setTimeout(() => check(false), FIRST_CHECK_MS);
    root.setInterval(() => {
      if (due(last, Date.now())) {
        check(false);
      }
    }, TICK_MS);
    root.MorvelUpdateBusy = () => downloading;
    return { render: () => {} };
  }

  root.initAppUpdates = initAppUpdates;
})(typeof window !== 'undefined' ? window : globalThis);
