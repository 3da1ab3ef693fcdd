// The colour wheel of the lyric editor, on iro.js: a hue and saturation wheel with a
// brightness slider, sized for a finger.
import iro from '@jaames/iro';

export function createPicker(host, color, on) {
  // The wheel is drawn once; it takes the theme's line colour of that moment.
  const line = getComputedStyle(document.documentElement).getPropertyValue('--line').trim();
  const picker = new iro.ColorPicker(host, {
    width: 232,
    color,
    borderWidth: 2,
    borderColor: line || '#303a43',
    handleRadius: 12,
    layout: [
      { component: iro.ui.Wheel },
      { component: iro.ui.Slider, options: { sliderType: 'value' } },
    ],
  });
  picker.on('input:change', (value) => on.moved(value.hexString.toLowerCase()));
  picker.on('input:end', (value) => on.chosen(value.hexString.toLowerCase()));
  return {
    set(next) {
      if (picker.color.hexString.toLowerCase() !== next) {
        picker.color.hexString = next;
      }
    },
  };
}
