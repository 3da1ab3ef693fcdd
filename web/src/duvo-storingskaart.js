// The built-in fault card ("STORINGSKAART"): what to check when something fails on stage, in
// Dutch, part of the page so it works without internet or assistant.
//
// Installs `MorvelStoringskaart` ({version, sections, build(doc)}).
(function (root) {
  'use strict';

  const VERSION = '2026.12-1';

  const SECTIONS = [
    [
      'Geen geluid of MIDI bij een nummer',
      [
        'Kijk of de balk onderin "MIDI-UITVOER AAN" toont; zo niet, zet de uitvoer aan via MIDI INSTELLEN.',
        'Controleer in Instellingen → Uitvoer of de route naar het juiste apparaat wijst.',
        'Druk bij twijfel op STOP UITVOER en kies het nummer opnieuw.',
      ],
    ],
    [
      'De band volgt niet',
      [
        'Open Instellingen → Nummerkeuze en bandwifi en kijk of de andere apparaten "Verbonden" tonen.',
        'Staan alle apparaten op hetzelfde wifinetwerk? Kies daarna OPNIEUW ZOEKEN.',
        'Kies op het leidende toestel MIJ VOLGEN; de anderen zetten Volgen · automatisch aan.',
      ],
    ],
    [
      'De bibliotheek werkt niet bij',
      [
        'Zonder internet blijft alles op dit toestel werken; bijwerken gebeurt zodra het netwerk terug is.',
        'Kies in Instellingen → Online bibliotheek NU BIJWERKEN en lees de melding eronder.',
      ],
    ],
    [
      'De app reageert niet meer',
      [
        'Na zes uur zonder aanraking pauzeert de app: tik één keer om verder te gaan.',
        'Helpt dat niet, sluit de app en open hem opnieuw; je bibliotheek blijft bewaard.',
      ],
    ],
    [
      'Duvo antwoordt niet',
      [
        'Duvo heeft internet nodig (of een brug via een ander bandtoestel).',
        'Kies NIEUW GESPREK als een gesprek verlopen is, of vraag het later opnieuw.',
      ],
    ],
  ];

  function build(doc) {
    const card = doc.createElement('section');
    card.className = 'duvo-fault-card';
    const title = doc.createElement('h3');
    title.textContent = 'Storingskaart';
    const version = doc.createElement('p');
    version.className = 'duvo-muted';
    version.textContent = `Versie ${VERSION} · werkt ook zonder internet`;
    card.append(title, version);
    for (const [heading, steps] of SECTIONS) {
      const head = doc.createElement('h4');
      head.textContent = heading;
      const list = doc.createElement('ol');
      for (const step of steps) {
        const item = doc.createElement('li');
        item.textContent = step;
        list.append(item);
      }
      card.append(head, list);
    }
    return card;
  }

  const card = Object.freeze({ version: VERSION, sections: SECTIONS, build });
  if (typeof module === 'object' && module.exports) {
    module.exports = card;
  }
  root.MorvelStoringskaart = card;
})(typeof window !== 'undefined' ? window : globalThis);
