// The built-in help of the help button ("Startpunt"): a one-minute guide and troubleshooting,
// in Dutch, part of the page so it shows without internet.
//
// Installs `MorvelStartpuntContent` ({title, sections: [{title, items}]}).
(function (root) {
  'use strict';

  const content = Object.freeze({
    title: 'Startpunt',
    intro:
      'Zo werk je met MORVEL Diredadi. Deze hulp staat in de app en werkt ook zonder internet.',
    sections: Object.freeze([
      {
        title: 'In één minuut',
        items: [
          'Kies onder VOLGENDE › en SONGTEKST bij "Diredadi" een diredadi, of "Alle nummers".',
          'Tik op een nummer om het te kiezen; VOLGENDE › en ‹ gaan door de lijst.',
          'Met de toetsen → en ← (ook van een pedaal) stap je naar het volgende en vorige nummer; Page Up, Page Down, ↑ en ↓ stappen niet en laten het huidige nummer in beeld.',
          'SONGTEKST opent de tekst groot, met A− en A+ voor de letters.',
          'BIBLIOTHEEK en ⚙ openen de werkruimte met nummers, diredadien, agenda en instellingen.',
        ],
      },
      {
        title: 'De band volgt niet',
        items: [
          'Open ⚙ → Nummerkeuze en bandwifi en kijk of de andere apparaten verbonden zijn.',
          'Alle apparaten moeten op dezelfde wifi zitten; kies anders OPNIEUW ZOEKEN.',
        ],
      },
      {
        title: 'Geen MIDI of licht',
        items: [
          'Kijk of de balk onderin MIDI-UITVOER AAN toont.',
          'STOP UITVOER zet alles direct uit; kies daarna het nummer opnieuw.',
        ],
      },
      {
        title: 'De bibliotheek is leeg of oud',
        items: [
          'Meld je aan met het bandwachtwoord in ⚙ → Aanmelden.',
          'Zonder internet blijft alles werken; bijwerken gebeurt zodra het netwerk terug is.',
        ],
      },
      {
        title: 'De app reageert niet',
        items: [
          'Na zes uur zonder aanraking pauzeert de app: tik één keer.',
          'Helpt dat niet, sluit de app en open hem opnieuw; je gegevens blijven bewaard.',
        ],
      },
    ]),
  });

  if (typeof module === 'object' && module.exports) {
    module.exports = content;
  }
  root.MorvelStartpuntContent = content;
})(typeof window !== 'undefined' ? window : globalThis);
