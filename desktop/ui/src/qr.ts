// The page's QR-code encoder: SVG markup, level M, a quiet zone of one module,
// dark modules #0F0F0F on #FFFFFF, the smallest version that holds the text.
import QRCode from 'qrcode';

export function encodeQrSvg(text: string): Promise<string> {
  return QRCode.toString(text, {
    type: 'svg',
    errorCorrectionLevel: 'M',
    margin: 1,
    color: { dark: '#0F0F0F', light: '#FFFFFF' },
  });
}
