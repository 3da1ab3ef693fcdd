// A first page: shows how many songs the library holds, through the show_api command.
import { invoke } from './bridge.js';

const status = document.getElementById('status');

invoke('show_api', { path: 'state' })
  .then((state) => {
    const songs = Array.isArray(state.songs) ? state.songs.length : 0;
    status.textContent = songs === 1 ? '1 nummer in de bibliotheek' : `${songs} nummers in de bibliotheek`;
    document.body.dataset.ready = 'true';
  })
  .catch((error) => {
    status.textContent = String(error);
    document.body.dataset.ready = 'error';
  });
