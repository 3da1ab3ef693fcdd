// The browser's records and its local library. Here: the follower's bookkeeping, which
// decides whether a stamped position from a band device is followed.

// How many ended sessions of a source stay known, so that a late position of one is ignored.
const RETIRED_KEPT = 128;

// The follower record after `stamped` {session, sequence, position} from `source`, and
// whether to follow its position. `follower` is {source, session, sequence, retired} or null.
export function nextFollower(follower, source, stamped) {
  if (!stamped || typeof stamped.session !== 'string' || !Number.isSafeInteger(stamped.sequence) || stamped.sequence < 0) {
    throw new Error('Nummerpositie ongeldig.');
  }
  const same = follower && follower.source === source;
  const retired = same ? follower.retired : [];
  if (retired.includes(stamped.session)) {
    return { follower, follow: false };
  }
  if (same && follower.session === stamped.session) {
    if (stamped.sequence <= follower.sequence) {
      return { follower, follow: false };
    }
    return { follower: { ...follower, sequence: stamped.sequence }, follow: true };
  }
  const ended = same && follower.session ? [...retired, follower.session].slice(-RETIRED_KEPT) : retired;
  return { follower: { source, session: stamped.session, sequence: stamped.sequence, retired: ended }, follow: true };
}
