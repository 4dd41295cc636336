// Scanner noise for the benchmarks' synthetic pages: what makes a colour scan expensive to
// compress and to decode, unlike a flat drawing.
#pragma once

#include <QImage>
#include <QRandomGenerator>

#include <algorithm>

namespace folivo::bench {

// Moves every pixel of `image` (32 bits a pixel) by one random step in [-amplitude, amplitude]
// on all three channels.
inline void addScannerNoise(QImage& image, QRandomGenerator& rng, int amplitude)
{
    for (int y = 0; y < image.height(); ++y) {
        auto* row = reinterpret_cast<QRgb*>(image.scanLine(y));
        for (int x = 0; x < image.width(); ++x) {
            const int n = int(rng.bounded(2 * amplitude + 1)) - amplitude;
            const QRgb c = row[x];
            row[x] = qRgb(std::clamp(qRed(c) + n, 0, 255), std::clamp(qGreen(c) + n, 0, 255),
                          std::clamp(qBlue(c) + n, 0, 255));
        }
    }
}

}  // namespace folivo::bench
