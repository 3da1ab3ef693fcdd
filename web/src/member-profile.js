// The personal member profile's rules that need no page: the identity a cloud answer names,
// the "setlist" section of display preferences with its defaults, and what a read of the
// profile asks this device to do (apply it, seed it, or nothing).
//
// Installs `MorvelMemberProfile` (also a node module, for the page's unit tests).
(function (root) {
  'use strict';

  const PROTOCOL = 'morvel-member-profile-1';
  const LAN_PROTOCOL = 'morvel-member-profile-lan-1';
  const SECTION = 'setlist';
  const DEFAULTS = Object.freeze({
    titleColors: true,
    listFont: 14,
    lyricFont: 20,
    showChords: false,
    theme: Object.freeze({ choice: 'dark' }),
  });

  const { isObject } = root.MorvelDom || require('./dom-kit.js');

  // {namespace, member, revision, data} of a cloud read ({status, value}), or null.
  function identity(answer) {
    const value =
      isObject(answer) && answer.status === 200 && isObject(answer.value) ? answer.value : null;
    if (
      !value ||
      typeof value.namespace !== 'string' ||
      value.namespace === '' ||
      typeof value.member !== 'string'
    ) {
      return null;
    }
    const length = Array.from(value.member).length;
    if (length < 1 || length > 160 || !Number.isInteger(value.revision)) {
      return null;
    }
    return {
      namespace: value.namespace,
      member: value.member,
      revision: value.revision,
      data: isObject(value.data) ? value.data : {},
    };
  }

  // The section with the defaults under what it holds.
  function section(data) {
    const held = isObject(data) && isObject(data[SECTION]) ? data[SECTION] : null;
    return held ? Object.assign({}, DEFAULTS, held) : null;
  }

  // What to do after a read: "apply" the section of a revision not applied yet, "seed" a
  // profile without one that this device has not seeded yet, or "none".
  // `seen`: what this device keeps for the member ({revision, seeded}) or null.
  function plan(profile, seen) {
    const mine =
      isObject(seen) && seen.namespace === profile.namespace && seen.member === profile.member
        ? seen
        : null;
    if (section(profile.data)) {
      return mine && mine.revision === profile.revision ? 'none' : 'apply';
    }
    return mine && mine.seeded ? 'none' : 'seed';
  }

  // The body that writes `preferences` as the section, keeping the profile's other sections.
  function writeBody(profile, preferences) {
    return {
      protocol: PROTOCOL,
      data: Object.assign({}, profile.data, { [SECTION]: preferences }),
    };
  }

  function lanSnapshot(profile) {
    return {
      protocol: LAN_PROTOCOL,
      namespace: profile.namespace,
      member: profile.member,
      revision: profile.revision,
      data: profile.data,
    };
  }

  const api = Object.freeze({
    PROTOCOL,
    SECTION,
    DEFAULTS,
    identity,
    section,
    plan,
    writeBody,
    lanSnapshot,
  });
  if (typeof module === 'object' && module.exports) {
    module.exports = api;
  }
  root.MorvelMemberProfile = api;
})(typeof window !== 'undefined' ? window : globalThis);
