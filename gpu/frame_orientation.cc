#include "gpu/frame_orientation.h"

namespace pellumo {

TexelMap MakeTexelMap(const FrameOrientation& orientation, int stored_width, int stored_height) {
  // The turned picture's pixel (tx, ty) in stored coordinates, as (offset, per tx, per ty) for
  // each stored axis.
  const int w = stored_width, h = stored_height;
  TexelMap turned;
  switch (orientation.rotation) {
    case 90:
      turned = {w - 1, 0, -1, 0, 1, 0};
      break;
    case 180:
      turned = {w - 1, -1, 0, h - 1, 0, -1};
      break;
    case 270:
      turned = {0, 0, 1, h - 1, -1, 0};
      break;
    default:
      break;
  }
  // The mirrors replace tx by (upright width - 1 - x) and ty likewise.
  const int upright_width = orientation.SwapsSides() ? h : w;
  const int upright_height = orientation.SwapsSides() ? w : h;
  const int fx0 = orientation.flip_horizontal ? upright_width - 1 : 0;
  const int fxs = orientation.flip_horizontal ? -1 : 1;
  const int fy0 = orientation.flip_vertical ? upright_height - 1 : 0;
  const int fys = orientation.flip_vertical ? -1 : 1;
  TexelMap map;
  map.x0 = turned.x0 + turned.xx * fx0 + turned.xy * fy0;
  map.xx = turned.xx * fxs;
  map.xy = turned.xy * fys;
  map.y0 = turned.y0 + turned.yx * fx0 + turned.yy * fy0;
  map.yx = turned.yx * fxs;
  map.yy = turned.yy * fys;
  return map;
}

}  // namespace pellumo
