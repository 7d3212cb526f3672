#include "hmd/tracking/predicates.h"

#include <cmath>

// Adaptive-precision predicates in single precision. An expansion is an array of
// floats, non-overlapping and sorted by increasing magnitude, whose exact sum is
// the value it stands for. Every operation below relies on round-to-nearest
// single-precision arithmetic with no contraction into fused multiply-adds,
// which the build guarantees for this code.
namespace hmd::tracking {
namespace {

// Error bounds from epsilon = 2^-23. The published double-precision code uses
// half the machine epsilon; the full epsilon only widens the bounds, which keeps
// every early exit sound.
constexpr float kEpsilon = 1.1920929e-7f;
constexpr float kResultErrBound = (3.0f + 8.0f * kEpsilon) * kEpsilon;
constexpr float kCcwErrBoundA = (3.0f + 16.0f * kEpsilon) * kEpsilon;
constexpr float kCcwErrBoundB = (2.0f + 12.0f * kEpsilon) * kEpsilon;
constexpr float kCcwErrBoundC = (9.0f + 64.0f * kEpsilon) * kEpsilon * kEpsilon;
constexpr float kIccErrBoundA = (10.0f + 96.0f * kEpsilon) * kEpsilon;
constexpr float kIccErrBoundB = (4.0f + 48.0f * kEpsilon) * kEpsilon;
constexpr float kIccErrBoundC = (44.0f + 576.0f * kEpsilon) * kEpsilon * kEpsilon;

int sign(float v) noexcept { return v > 0 ? 1 : (v < 0 ? -1 : 0); }

// x + y = a + b exactly, for |a| >= |b| (or a = 0).
void fastTwoSum(float a, float b, float& x, float& y) noexcept {
    x = a + b;
    const float bvirt = x - a;
    y = b - bvirt;
}

void twoSum(float a, float b, float& x, float& y) noexcept {
    x = a + b;
    const float bvirt = x - a;
    const float avirt = x - bvirt;
    const float bround = b - bvirt;
    const float around = a - avirt;
    y = around + bround;
}

// The rounding error y of x = fl(a - b).
float twoDiffTail(float a, float b, float x) noexcept {
    const float bvirt = a - x;
    const float avirt = x + bvirt;
    const float bround = bvirt - b;
    const float around = a - avirt;
    return around + bround;
}

void twoDiff(float a, float b, float& x, float& y) noexcept {
    x = a - b;
    y = twoDiffTail(a, b, x);
}

// a = hi + lo, each half with at most 12 significant bits. The product with the
// splitter is formed in double and rounded once, the correctly rounded single
// product.
void split(float a, float& hi, float& lo) noexcept {
    const float c = static_cast<float>(4097.0 * static_cast<double>(a));
    const float abig = c - a;
    hi = c - abig;
    lo = a - hi;
}

void twoProductPresplit(float a, float b, float bhi, float blo, float& x, float& y) noexcept {
    x = a * b;
    float ahi, alo;
    split(a, ahi, alo);
    const float err1 = x - ahi * bhi;
    const float err2 = err1 - alo * bhi;
    const float err3 = err2 - ahi * blo;
    y = alo * blo - err3;
}

void twoProduct(float a, float b, float& x, float& y) noexcept {
    float bhi, blo;
    split(b, bhi, blo);
    twoProductPresplit(a, b, bhi, blo, x, y);
}

// (x3, x2, x1, x0) = (a1 + a0) - (b1 + b0), a four-component expansion.
void twoTwoDiff(float a1, float a0, float b1, float b0, float x[4]) noexcept {
    float i, j, k;
    twoDiff(a0, b0, i, x[0]);
    twoSum(a1, i, j, k);
    float m;
    twoDiff(k, b1, m, x[1]);
    twoSum(j, m, x[3], x[2]);
}

// h = e + f with zero components dropped; h needs elen + flen slots.
int fastExpansionSumZeroElim(int elen, const float* e, int flen, const float* f, float* h) noexcept {
    int ei = 0, fi = 0, hi = 0;
    float enow = e[0], fnow = f[0];
    // Reads stop at the last component: the published code reads one past it.
    auto nextE = [&] { enow = ++ei < elen ? e[ei] : 0.0f; };
    auto nextF = [&] { fnow = ++fi < flen ? f[fi] : 0.0f; };
    float q, qnew, hh;
    if ((fnow > enow) == (fnow > -enow)) {
        q = enow;
        nextE();
    } else {
        q = fnow;
        nextF();
    }
    if (ei < elen && fi < flen) {
        if ((fnow > enow) == (fnow > -enow)) {
            fastTwoSum(enow, q, qnew, hh);
            nextE();
        } else {
            fastTwoSum(fnow, q, qnew, hh);
            nextF();
        }
        q = qnew;
        if (hh != 0.0f) h[hi++] = hh;
        while (ei < elen && fi < flen) {
            if ((fnow > enow) == (fnow > -enow)) {
                twoSum(q, enow, qnew, hh);
                nextE();
            } else {
                twoSum(q, fnow, qnew, hh);
                nextF();
            }
            q = qnew;
            if (hh != 0.0f) h[hi++] = hh;
        }
    }
    while (ei < elen) {
        twoSum(q, enow, qnew, hh);
        nextE();
        q = qnew;
        if (hh != 0.0f) h[hi++] = hh;
    }
    while (fi < flen) {
        twoSum(q, fnow, qnew, hh);
        nextF();
        q = qnew;
        if (hh != 0.0f) h[hi++] = hh;
    }
    if (q != 0.0f || hi == 0) h[hi++] = q;
    return hi;
}

// h = b * e with zero components dropped; h needs 2 * elen slots.
int scaleExpansionZeroElim(int elen, const float* e, float b, float* h) noexcept {
    float bhi, blo;
    split(b, bhi, blo);
    float q, hh;
    twoProductPresplit(e[0], b, bhi, blo, q, hh);
    int hi = 0;
    if (hh != 0.0f) h[hi++] = hh;
    for (int i = 1; i < elen; ++i) {
        float p1, p0, sum;
        twoProductPresplit(e[i], b, bhi, blo, p1, p0);
        twoSum(q, p0, sum, hh);
        if (hh != 0.0f) h[hi++] = hh;
        fastTwoSum(p1, sum, q, hh);
        if (hh != 0.0f) h[hi++] = hh;
    }
    if (q != 0.0f || hi == 0) h[hi++] = q;
    return hi;
}

float estimate(int elen, const float* e) noexcept {
    float q = e[0];
    for (int i = 1; i < elen; ++i) q += e[i];
    return q;
}

// a * b - c * d as an expansion of four components.
void crossExpansion(float a, float b, float c, float d, float out[4]) noexcept {
    float ab1, ab0, cd1, cd0;
    twoProduct(a, b, ab1, ab0);
    twoProduct(c, d, cd1, cd0);
    twoTwoDiff(ab1, ab0, cd1, cd0, out);
}

int orient2dAdapt(Point2 pa, Point2 pb, Point2 pc, float detsum) noexcept {
    const float acx = pa.x - pc.x;
    const float bcx = pb.x - pc.x;
    const float acy = pa.y - pc.y;
    const float bcy = pb.y - pc.y;

    float b[4];
    crossExpansion(acx, bcy, acy, bcx, b);
    float det = estimate(4, b);
    float errbound = kCcwErrBoundB * detsum;
    if (det >= errbound || -det >= errbound) return sign(det);

    const float acxtail = twoDiffTail(pa.x, pc.x, acx);
    const float bcxtail = twoDiffTail(pb.x, pc.x, bcx);
    const float acytail = twoDiffTail(pa.y, pc.y, acy);
    const float bcytail = twoDiffTail(pb.y, pc.y, bcy);
    if (acxtail == 0.0f && acytail == 0.0f && bcxtail == 0.0f && bcytail == 0.0f) return sign(det);

    errbound = kCcwErrBoundC * detsum + kResultErrBound * std::fabs(det);
    det += (acx * bcytail + bcy * acxtail) - (acy * bcxtail + bcx * acytail);
    if (det >= errbound || -det >= errbound) return sign(det);

    float u[4], c1[8], c2[12], d[16];
    crossExpansion(acxtail, bcy, acytail, bcx, u);
    const int c1len = fastExpansionSumZeroElim(4, b, 4, u, c1);
    crossExpansion(acx, bcytail, acy, bcxtail, u);
    const int c2len = fastExpansionSumZeroElim(c1len, c1, 4, u, c2);
    crossExpansion(acxtail, bcytail, acytail, bcxtail, u);
    const int dlen = fastExpansionSumZeroElim(c2len, c2, 4, u, d);
    return sign(d[dlen - 1]);
}

// An exact difference a - b held as (tail, head), at most two components.
struct Diff {
    float c[2];
    int len;
};

Diff exactDiff(float a, float b) noexcept {
    float head, tail;
    twoDiff(a, b, head, tail);
    if (tail == 0.0f) return {{head, 0.0f}, 1};
    return {{tail, head}, 2};
}

// h = e * f; h needs 2 * elen * flen slots and scratch two buffers of that size.
int expansionProduct(int elen, const float* e, int flen, const float* f, float* h, float* scratch,
                     float* part) noexcept {
    int hlen = scaleExpansionZeroElim(elen, e, f[0], h);
    for (int i = 1; i < flen; ++i) {
        const int plen = scaleExpansionZeroElim(elen, e, f[i], part);
        const int slen = fastExpansionSumZeroElim(hlen, h, plen, part, scratch);
        for (int k = 0; k < slen; ++k) h[k] = scratch[k];
        hlen = slen;
    }
    return hlen;
}

// The exact determinant's sign. The published exact stage adds the tails' terms
// one by one to the stage B expansion; here the whole determinant is formed from
// the exact coordinate differences, which yields the same exact value.
int incircleExactSign(Point2 pa, Point2 pb, Point2 pc, Point2 pd) noexcept {
    const Diff dx[3] = {exactDiff(pa.x, pd.x), exactDiff(pb.x, pd.x), exactDiff(pc.x, pd.x)};
    const Diff dy[3] = {exactDiff(pa.y, pd.y), exactDiff(pb.y, pd.y), exactDiff(pc.y, pd.y)};

    // Each term: lift(i) * (dx[j] * dy[k] - dx[k] * dy[j]) for (i, j, k) cyclic.
    float total[1536];
    float next[1536];
    int totalLen = 0;
    for (int i = 0; i < 3; ++i) {
        const int j = (i + 1) % 3;
        const int k = (i + 2) % 3;
        float s1[8], s2[8], p1[8], p2[8];
        float t1[8], t2[8];
        const int xxLen = expansionProduct(dx[i].len, dx[i].c, dx[i].len, dx[i].c, p1, s1, t1);
        const int yyLen = expansionProduct(dy[i].len, dy[i].c, dy[i].len, dy[i].c, p2, s2, t2);
        float lift[16];
        const int liftLen = fastExpansionSumZeroElim(xxLen, p1, yyLen, p2, lift);

        const int jkLen = expansionProduct(dx[j].len, dx[j].c, dy[k].len, dy[k].c, p1, s1, t1);
        const int kjLen = expansionProduct(dx[k].len, dx[k].c, dy[j].len, dy[j].c, p2, s2, t2);
        for (int m = 0; m < kjLen; ++m) p2[m] = -p2[m];
        float cross[16];
        const int crossLen = fastExpansionSumZeroElim(jkLen, p1, kjLen, p2, cross);

        float term[512], scratch[512], part[32];
        const int termLen = expansionProduct(crossLen, cross, liftLen, lift, term, scratch, part);
        if (totalLen == 0) {
            for (int m = 0; m < termLen; ++m) total[m] = term[m];
            totalLen = termLen;
        } else {
            const int n = fastExpansionSumZeroElim(totalLen, total, termLen, term, next);
            for (int m = 0; m < n; ++m) total[m] = next[m];
            totalLen = n;
        }
    }
    return sign(total[totalLen - 1]);
}

int incircleAdapt(Point2 pa, Point2 pb, Point2 pc, Point2 pd, float permanent) noexcept {
    const float adx = pa.x - pd.x;
    const float bdx = pb.x - pd.x;
    const float cdx = pc.x - pd.x;
    const float ady = pa.y - pd.y;
    const float bdy = pb.y - pd.y;
    const float cdy = pc.y - pd.y;

    // Stage B: exact from the rounded differences.
    float bc[4], ca[4], ab[4];
    crossExpansion(bdx, cdy, cdx, bdy, bc);
    crossExpansion(cdx, ady, adx, cdy, ca);
    crossExpansion(adx, bdy, bdx, ady, ab);
    auto liftTimes = [](const float cross[4], float dx, float dy, float* out) {
        float x1[8], xx[16], y1[8], yy[16];
        const int x1len = scaleExpansionZeroElim(4, cross, dx, x1);
        const int xxlen = scaleExpansionZeroElim(x1len, x1, dx, xx);
        const int y1len = scaleExpansionZeroElim(4, cross, dy, y1);
        const int yylen = scaleExpansionZeroElim(y1len, y1, dy, yy);
        return fastExpansionSumZeroElim(xxlen, xx, yylen, yy, out);
    };
    float adet[32], bdet[32], cdet[32], abdet[64], fin[96];
    const int alen = liftTimes(bc, adx, ady, adet);
    const int blen = liftTimes(ca, bdx, bdy, bdet);
    const int clen = liftTimes(ab, cdx, cdy, cdet);
    const int ablen = fastExpansionSumZeroElim(alen, adet, blen, bdet, abdet);
    const int finlen = fastExpansionSumZeroElim(ablen, abdet, clen, cdet, fin);

    float det = estimate(finlen, fin);
    float errbound = kIccErrBoundB * permanent;
    if (det >= errbound || -det >= errbound) return sign(det);

    // Stage C: first-order correction by the differences' rounding errors.
    const float adxtail = twoDiffTail(pa.x, pd.x, adx);
    const float adytail = twoDiffTail(pa.y, pd.y, ady);
    const float bdxtail = twoDiffTail(pb.x, pd.x, bdx);
    const float bdytail = twoDiffTail(pb.y, pd.y, bdy);
    const float cdxtail = twoDiffTail(pc.x, pd.x, cdx);
    const float cdytail = twoDiffTail(pc.y, pd.y, cdy);
    if (adxtail == 0.0f && bdxtail == 0.0f && cdxtail == 0.0f && adytail == 0.0f && bdytail == 0.0f &&
        cdytail == 0.0f) {
        return sign(det);
    }

    errbound = kIccErrBoundC * permanent + kResultErrBound * std::fabs(det);
    det += ((adx * adx + ady * ady) * ((bdx * cdytail + cdy * bdxtail) - (bdy * cdxtail + cdx * bdytail)) +
            2.0f * (adx * adxtail + ady * adytail) * (bdx * cdy - bdy * cdx)) +
           ((bdx * bdx + bdy * bdy) * ((cdx * adytail + ady * cdxtail) - (cdy * adxtail + adx * cdytail)) +
            2.0f * (bdx * bdxtail + bdy * bdytail) * (cdx * ady - cdy * adx)) +
           ((cdx * cdx + cdy * cdy) * ((adx * bdytail + bdy * adxtail) - (ady * bdxtail + bdx * adytail)) +
            2.0f * (cdx * cdxtail + cdy * cdytail) * (adx * bdy - ady * bdx));
    if (det >= errbound || -det >= errbound) return sign(det);

    return incircleExactSign(pa, pb, pc, pd);
}

}  // namespace

int orient2d(Point2 a, Point2 b, Point2 c) noexcept {
    const float detleft = (a.x - c.x) * (b.y - c.y);
    const float detright = (a.y - c.y) * (b.x - c.x);
    const float det = detleft - detright;
    float detsum;
    if (detleft > 0) {
        if (detright <= 0) return sign(det);
        detsum = detleft + detright;
    } else if (detleft < 0) {
        if (detright >= 0) return sign(det);
        detsum = -detleft - detright;
    } else {
        return sign(det);
    }
    const float errbound = kCcwErrBoundA * detsum;
    if (det >= errbound || -det >= errbound) return sign(det);
    return orient2dAdapt(a, b, c, detsum);
}

int incircle(Point2 a, Point2 b, Point2 c, Point2 d) noexcept {
    const float adx = a.x - d.x;
    const float bdx = b.x - d.x;
    const float cdx = c.x - d.x;
    const float ady = a.y - d.y;
    const float bdy = b.y - d.y;
    const float cdy = c.y - d.y;

    const float bdxcdy = bdx * cdy;
    const float cdxbdy = cdx * bdy;
    const float alift = adx * adx + ady * ady;
    const float cdxady = cdx * ady;
    const float adxcdy = adx * cdy;
    const float blift = bdx * bdx + bdy * bdy;
    const float adxbdy = adx * bdy;
    const float bdxady = bdx * ady;
    const float clift = cdx * cdx + cdy * cdy;

    const float det = alift * (bdxcdy - cdxbdy) + blift * (cdxady - adxcdy) + clift * (adxbdy - bdxady);
    const float permanent = (std::fabs(bdxcdy) + std::fabs(cdxbdy)) * alift +
                            (std::fabs(cdxady) + std::fabs(adxcdy)) * blift +
                            (std::fabs(adxbdy) + std::fabs(bdxady)) * clift;
    const float errbound = kIccErrBoundA * permanent;
    if (det > errbound || -det > errbound) return sign(det);
    return incircleAdapt(a, b, c, d, permanent);
}

}  // namespace hmd::tracking
