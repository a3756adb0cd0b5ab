// The flicker detector's vote on one frame. Bands that move between frames make the luma
// of neighbouring rows rise and fall together against the previous frame: the signs of the
// row-pair differences form long alternating runs. Long runs on both sides vote +1, short
// ones -1, a single run 0. The previous frame is refreshed after every vote.
#include "anti_flicker.h"
#include "shell.h"

namespace {

struct VOTE_WINDOW {
  SIZE_T x0;
  SIZE_T y0;
  SIZE_T width;
  SIZE_T rows;    // rows of the window that are compared (all of them fit both buffers)
  SIZE_T stride;  // the working frame's width
};

// Rows of the window, from its first, that lie wholly inside `size` bytes.
SIZE_T RowsInside(const VOTE_WINDOW& w, SIZE_T size) {
  SIZE_T rowEnd = w.x0 + w.width;
  if (rowEnd > size) return 0;
  SIZE_T lastStart = (size - rowEnd) / w.stride;  // the last absolute row that fits
  return lastStart < w.y0 ? 0 : lastStart - w.y0 + 1;
}

// The crop context's window, cut to the rows both frames hold; FALSE for an empty window.
BOOLEAN GetVoteWindow(const CShell* shell, VOTE_WINDOW* w) {
  const CROP_CONTEXT* crop = shell->pCropContext;
  if (!crop || crop->WindowX < 0 || crop->WindowY < 0 || crop->WindowWidth <= 0 || crop->WindowHeight <= 0 ||
      crop->FrameWidth <= 0)
    return FALSE;
  w->x0 = (SIZE_T)crop->WindowX;
  w->y0 = (SIZE_T)crop->WindowY;
  w->width = (SIZE_T)crop->WindowWidth;
  w->stride = (SIZE_T)crop->FrameWidth;
  w->rows = (SIZE_T)crop->WindowHeight;
  SIZE_T inside = RowsInside(*w, AAF_PREV_FRAME_SIZE);
  SIZE_T insideWork = RowsInside(*w, shell->nFrameBufferSize);
  if (insideWork < inside) inside = insideWork;
  if (w->rows > inside) w->rows = inside;
  return TRUE;
}

// Sum over the window's columns of (current - previous) for one row.
LONG RowDifference(const CShell* shell, const VOTE_WINDOW& w, SIZE_T row) {
  SIZE_T at = (w.y0 + row) * w.stride + w.x0;
  const UCHAR* cur = shell->pWorkFrame + at;
  const UCHAR* prev = shell->pPrevFrame + at;
  LONG sum = 0;
  for (SIZE_T i = 0; i < w.width; ++i) sum += (LONG)cur[i] - (LONG)prev[i];
  return sum;
}

// sign[k] = 1 when rows k and k + 1 together got brighter, for the rows - 1 pairs.
void RowPairSigns(const CShell* shell, const VOTE_WINDOW& w, UCHAR* sign) {
  LONG previous = RowDifference(shell, w, 0);
  for (SIZE_T k = 0; k + 1 < w.rows; ++k) {
    LONG next = RowDifference(shell, w, k + 1);
    sign[k] = (previous + next) > 0;
    previous = next;
  }
}

// Cuts the signs into runs of equal value; returns the index of the last run.
SIZE_T SignRuns(const UCHAR* sign, SIZE_T count, USHORT* run) {
  SIZE_T n = 0;
  run[0] = 1;
  for (SIZE_T k = 1; k < count; ++k) {
    if (sign[k] == sign[k - 1]) {
      run[n]++;
    } else {
      run[++n] = 1;
    }
  }
  return n;
}

int VoteOnRuns(const USHORT* run, SIZE_T n, int threshold) {
  if (n == 0) return 0;
  ULONG total[2] = {0, 0};
  for (SIZE_T i = 0; i <= n; ++i) total[i & 1] += run[i];
  const ULONG evenRuns = (ULONG)(n - (n + 1) / 2 + 1);
  const ULONG oddRuns = (ULONG)((n + 1) / 2);
  const ULONG a = total[0] / evenRuns;
  const ULONG b = total[1] / oddRuns;
  return (a > (ULONG)threshold && b > (ULONG)threshold) ? 1 : -1;
}

void RefreshPreviousFrame(CShell* shell) {
  const CROP_CONTEXT* crop = shell->pCropContext;
  if (!crop || crop->WindowWidth <= 0 || crop->WindowHeight <= 0) return;
  ULONGLONG bytes = (ULONGLONG)crop->WindowWidth * (ULONGLONG)crop->WindowHeight * 3 / 2;
  if (bytes > AAF_PREV_FRAME_SIZE) bytes = AAF_PREV_FRAME_SIZE;
  if (bytes > shell->nFrameBufferSize) bytes = shell->nFrameBufferSize;
  RtlCopyMemory(shell->pPrevFrame, shell->pWorkFrame, (SIZE_T)bytes);
}

}  // namespace

int CShell_FlickerVote(CShell* shell) {
  if (!shell->pPrevFrame) return 0;
  const int threshold = shell->pScaleContext->OutputWidth > 800 ? 13 : 6;
  VOTE_WINDOW w;
  if (!GetVoteWindow(shell, &w)) return 0;
  int vote = 0;
  if (w.rows > 2) {
    const SIZE_T pairs = w.rows - 2;  // rows 0 .. rows - 2 form the compared pairs
    auto* sign = static_cast<UCHAR*>(ExAllocatePoolWithTag(LUMACAP_NONPAGED_POOL, w.rows, LUMACAP_TAG_SHELL));
    auto* run = static_cast<USHORT*>(
        ExAllocatePoolWithTag(LUMACAP_NONPAGED_POOL, w.rows * sizeof(USHORT), LUMACAP_TAG_SHELL));
    if (!sign || !run) {
      if (sign) ExFreePoolWithTag(sign, LUMACAP_TAG_SHELL);
      if (run) ExFreePoolWithTag(run, LUMACAP_TAG_SHELL);
      return 0;
    }
    VOTE_WINDOW pairRows = w;
    pairRows.rows = pairs + 1;
    RowPairSigns(shell, pairRows, sign);
    vote = VoteOnRuns(run, SignRuns(sign, pairs, run), threshold);
    ExFreePoolWithTag(sign, LUMACAP_TAG_SHELL);
    ExFreePoolWithTag(run, LUMACAP_TAG_SHELL);
  }
  RefreshPreviousFrame(shell);
  return vote;
}
