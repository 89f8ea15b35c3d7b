/* Ordinary C, compiled for i386 at several optimisation levels, for the
 * scanner's tests: real compiler output to lift into VM code. Freestanding:
 * no header, so that no 32-bit C library is needed to build it. */

typedef unsigned int u32;
typedef unsigned char u8;

struct node {
    struct node* next;
    int key;
    int value;
};

struct point {
    int x, y, z;
};

/* The register is inverted on entry and again on exit, so a result can be passed back in as crc to
   continue over more data: the two inversions cancel. An n of 0 or less returns crc unchanged. */
u32 crc32_update(u32 crc, const u8* p, int n) {
    crc = ~crc;
    while (n-- > 0) {
        crc ^= *p++;
        /* 0u - (crc & 1) is all ones when the low bit is set and 0 when it is clear, so the
           polynomial is xored in without a branch. */
        for (int k = 0; k < 8; ++k)
            crc = (crc >> 1) ^ (0xedb88320u & (0u - (crc & 1)));
    }
    return ~crc;
}

int string_length(const char* s) {
    const char* p = s;
    while (*p)
        ++p;
    return (int)(p - s);
}

void copy_words(u32* to, const u32* from, int n) {
    for (int i = 0; i < n; ++i)
        to[i] = from[i];
}

int compare_strings(const char* a, const char* b) {
    while (*a && *a == *b) {
        ++a;
        ++b;
    }
    return (int)(u8)*a - (int)(u8)*b;
}

static void swap(int* a, int* b) {
    int t = *a;
    *a = *b;
    *b = t;
}

/* Quicksort of v[lo..hi], both ends included; an empty or one-element range returns at once. */
void sort_ints(int* v, int lo, int hi) {
    while (lo < hi) {
        int pivot = v[(lo + hi) / 2], i = lo, j = hi;
        while (i <= j) {
            while (v[i] < pivot)
                ++i;
            while (v[j] > pivot)
                --j;
            /* Elements equal to the pivot are swapped too, so both indexes keep moving even when
               the whole range holds one value. */
            if (i <= j) swap(&v[i++], &v[j--]);
        }
        /* Recurse into the shorter part and loop on the longer one, which keeps the stack depth
           logarithmic even for bad pivots. */
        if (j - lo < hi - i) {
            sort_ints(v, lo, j);
            lo = i;
        } else {
            sort_ints(v, i, hi);
            hi = j;
        }
    }
}

struct node* find_node(struct node** table, int buckets, int key) {
    /* The unsigned cast keeps the index in range for a negative key: -1 with 10 buckets gives
       4294967295 % 10 = 5. buckets must not be 0. */
    struct node* n = table[(u32)key % (u32)buckets];
    while (n && n->key != key)
        n = n->next;
    return n;
}

/* Returns 1 when fresh was linked in at the head of its bucket. When the key is already there,
   only the value is copied, fresh stays out of the table and the result is 0. */
int insert_node(struct node** table, int buckets, struct node* fresh) {
    u32 b = (u32)fresh->key % (u32)buckets;
    for (struct node* n = table[b]; n; n = n->next)
        if (n->key == fresh->key) {
            n->value = fresh->value;
            return 0;
        }
    fresh->next = table[b];
    table[b] = fresh;
    return 1;
}

static const char digits[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

/* Writes four characters for each three input bytes or part of them, then a terminator. The single
   byte 0x4d gives v = 0x4d0000, indexes 19 and 16, and so "TQ==". */
int base64_encode(const u8* in, int n, char* out) {
    int o = 0;
    for (int i = 0; i < n; i += 3) {
        u32 v = (u32)in[i] << 16;
        if (i + 1 < n) v |= (u32)in[i + 1] << 8;
        if (i + 2 < n) v |= in[i + 2];
        out[o++] = digits[(v >> 18) & 63];
        out[o++] = digits[(v >> 12) & 63];
        out[o++] = i + 1 < n ? digits[(v >> 6) & 63] : '=';
        out[o++] = i + 2 < n ? digits[v & 63] : '=';
    }
    out[o] = 0;
    return o;
}

/* The matrices are n by n, row after row. c must not overlap a or b, whose elements are still read
   after the first results are stored. */
void matrix_multiply(const int* a, const int* b, int* c, int n) {
    for (int i = 0; i < n; ++i)
        for (int j = 0; j < n; ++j) {
            int s = 0;
            for (int k = 0; k < n; ++k)
                s += a[i * n + k] * b[k * n + j];
            c[i * n + j] = s;
        }
}

void move_points(struct point* p, int n, int dx, int dy, int dz) {
    for (int i = 0; i < n; ++i) {
        p[i].x += dx;
        p[i].y += dy;
        p[i].z += dz;
    }
}

int dot(const struct point* a, const struct point* b) {
    return a->x * b->x + a->y * b->y + a->z * b->z;
}

u32 hash_string(const char* s) {
    u32 h = 2166136261u;
    while (*s) {
        h ^= (u8)*s++;
        h *= 16777619u;
    }
    return h;
}

/* Returns 1 when at least one digit was read and stops at the first other character: " -42x"
   stores -42 and returns 1, "-" stores 0 and returns 0. */
int parse_int(const char* s, int* out) {
    int sign = 1, v = 0, any = 0;
    while (*s == ' ' || *s == '\t')
        ++s;
    if (*s == '-') sign = -1, ++s;
    for (; *s >= '0' && *s <= '9'; ++s) {
        v = v * 10 + (*s - '0');
        any = 1;
    }
    *out = sign * v;
    return any;
}

/* Digits come out lowest first, so they are reversed on the way to out. The do loop makes 0 print
   as "0"; eight digits and the terminator need nine bytes. */
int format_hex(u32 v, char* out) {
    int n = 0;
    char tmp[8];
    do {
        tmp[n++] = "0123456789abcdef"[v & 15];
        v >>= 4;
    } while (v);
    for (int i = 0; i < n; ++i)
        out[i] = tmp[n - 1 - i];
    out[n] = 0;
    return n;
}

/* head is the next slot to write and tail the next to read. Equal indexes mean empty, so one slot
   stays free and the ring holds at most 63 items. */
struct ring {
    int head, tail, size;
    int items[64];
};

int ring_push(struct ring* r, int v) {
    int next = (r->head + 1) % 64;
    if (next == r->tail) return 0;
    r->items[r->head] = v;
    r->head = next;
    ++r->size;
    return 1;
}

int ring_pop(struct ring* r, int* v) {
    if (r->head == r->tail) return 0;
    *v = r->items[r->tail];
    r->tail = (r->tail + 1) % 64;
    --r->size;
    return 1;
}

int gcd(int a, int b) {
    while (b) {
        int t = a % b;
        a = b;
        b = t;
    }
    return a;
}

int forward(int (*f)(int, int, int, int), int a, int b, int c, int d) {
    return f(a, b, c, d) + f(d, c, b, a);
}

struct state {
    int regs[8];
    int flags;
    int pc;
};

void save_state(struct state* to, const struct state* from) {
    to->regs[0] = from->regs[0];
    to->regs[1] = from->regs[1];
    to->regs[2] = from->regs[2];
    to->regs[3] = from->regs[3];
    to->regs[4] = from->regs[4];
    to->regs[5] = from->regs[5];
    to->regs[6] = from->regs[6];
    to->regs[7] = from->regs[7];
    to->flags = from->flags;
    to->pc = from->pc;
}

int get_flags(const struct state* s) {
    return s->flags;
}
int get_pc(const struct state* s) {
    return s->pc;
}
void set_pc(struct state* s, int pc) {
    s->pc = pc;
}

/* The low three bits of op choose the operation and the top three a register. For 0x22 that is
   case 2 on regs[1]: the next byte is xored in and pc moves on by 2. */
int step(struct state* s, const u8* code) {
    u8 op = code[s->pc];
    switch (op & 7) {
        case 0:
            s->regs[op >> 5] += s->regs[(op >> 2) & 7];
            break;
        case 1:
            s->regs[op >> 5] -= s->regs[(op >> 2) & 7];
            break;
        case 2:
            s->regs[op >> 5] ^= code[s->pc + 1];
            s->pc += 1;
            break;
        case 3:
            s->flags = s->regs[op >> 5] == 0;
            break;
        case 4:
            if (s->flags) s->pc += (signed char)code[s->pc + 1];
            break;
        default:
            return -1;
    }
    return ++s->pc;
}
