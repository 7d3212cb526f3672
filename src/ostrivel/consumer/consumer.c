/* A plain C99 host program of the client library. It lists the connected
 * glasses and their wands, reads one of the service's own settings, writes
 * and reads back settings of its own and waits for their change
 * notifications; with --pair it pairs a new wand to the first running
 * glasses, following the pairing's progress, and with --flash PATH (or
 * --flash "" for the service's built-in image) it then flashes the newest
 * wand of those glasses. Every step prints one line; the exit status is 0
 * when every step it was asked for succeeded. */
#define _POSIX_C_SOURCE 200809L

#include <ostrivel.h>

#include <errno.h>
#include <pthread.h>
#include <stdio.h>
#include <string.h>
#include <time.h>

/* Guards the variables below. The callbacks write them and broadcast on the condition, while main
   reads them through the two wait functions, so a change cannot slip in between a waiter's test
   and its sleep. */
static pthread_mutex_t mutex = PTHREAD_MUTEX_INITIALIZER;
static pthread_cond_t changed = PTHREAD_COND_INITIALIZER;
/* Holds the latest state reported, so it can fall back to 0, unlike the setting flags below, which
   stay at 1 once raised. */
static int connected;
static int devicesHeard;
static int integerHeard, floatingHeard, stringHeard;
/* 0 means that no pairing report has arrived yet; waitForPairingEnd treats that the same as a
   pairing in progress. */
static int pairingStatus;

static void onState(int32_t state) {
    pthread_mutex_lock(&mutex);
    connected = state;
    pthread_cond_broadcast(&changed);
    pthread_mutex_unlock(&mutex);
}

static void onDevices(GetConnectedDevices0Packet devices) {
    pthread_mutex_lock(&mutex);
    devicesHeard += devices.count > 0;
    pthread_cond_broadcast(&changed);
    pthread_mutex_unlock(&mutex);
}

/* Raises its flag only for the key and value that main writes. The length test comes first: for
   "consumer.integer" both lengths must be 16. A notification for another setting still wakes the
   waiters, which test their own flag again and go back to sleep. */
static void onInteger(const char* key, size_t keyLength, int64_t value) {
    pthread_mutex_lock(&mutex);
    if (keyLength == strlen(key) && strcmp(key, "consumer.integer") == 0 && value == 7) integerHeard = 1;
    pthread_cond_broadcast(&changed);
    pthread_mutex_unlock(&mutex);
}

/* Comparing with == is exact here because 0.5 has an exact binary representation; a value such as
   0.1 would be a riskier choice if it were converted on the way. */
static void onFloating(const char* key, size_t keyLength, double value) {
    pthread_mutex_lock(&mutex);
    if (keyLength == strlen(key) && strcmp(key, "consumer.floating") == 0 && value == 0.5) floatingHeard = 1;
    pthread_cond_broadcast(&changed);
    pthread_mutex_unlock(&mutex);
}

static void onString(const char* key, size_t keyLength, const char* value, size_t valueLength) {
    pthread_mutex_lock(&mutex);
    if (keyLength == strlen(key) && strcmp(key, "consumer.string") == 0 && valueLength == strlen(value) &&
        strcmp(value, "seven") == 0) {
        stringHeard = 1;
    }
    pthread_cond_broadcast(&changed);
    pthread_mutex_unlock(&mutex);
}

/* The serial is printed by its length, so it needs no terminator, and the code is cut at seven
   characters. Printing happens before the lock is taken, so slow output does not hold up a waiter. */
static void onPairing(const char* serial, size_t serialLength, WandPairingReply0Packet reply) {
    printf("pairing %.*s status %d code %.7s\n", (int)serialLength, serial, reply.status, reply.code);
    fflush(stdout);
    pthread_mutex_lock(&mutex);
    pairingStatus = reply.status;
    pthread_cond_broadcast(&changed);
    pthread_mutex_unlock(&mutex);
}

/* Waits until *flag reaches at least `value`, for at most `seconds`. */
static int waitFor(const int* flag, int value, int seconds) {
    struct timespec deadline;
    int reached;
    /* pthread_cond_timedwait takes an absolute time, by default on the realtime clock. As the
       deadline is computed once, repeated wake-ups do not lengthen the wait. */
    clock_gettime(CLOCK_REALTIME, &deadline);
    deadline.tv_sec += seconds;
    pthread_mutex_lock(&mutex);
    /* The loop is needed because one condition serves all the flags and a wait may also end
       spuriously; waking does not mean that this flag has changed. */
    while (*flag < value) {
        if (pthread_cond_timedwait(&changed, &mutex, &deadline) == ETIMEDOUT) break;
    }
    /* Tested again under the mutex, so a change that arrives just as the wait times out still
       counts as reached. */
    reached = *flag >= value;
    pthread_mutex_unlock(&mutex);
    return reached;
}

/* Waits for a status that is neither 0 nor in progress and returns it. On timeout it returns the
   last status instead, so the caller must compare the result with the outcome it wants. */
static int waitForPairingEnd(int seconds) {
    struct timespec deadline;
    int status;
    clock_gettime(CLOCK_REALTIME, &deadline);
    deadline.tv_sec += seconds;
    pthread_mutex_lock(&mutex);
    while (pairingStatus == 0 || pairingStatus == OstrivelPairing_InProgress) {
        if (pthread_cond_timedwait(&changed, &mutex, &deadline) == ETIMEDOUT) break;
    }
    status = pairingStatus;
    pthread_mutex_unlock(&mutex);
    return status;
}

/* Returns 0 or 1 for main to add to its failure count. The flush lets a reader on a pipe see each
   line before a later step blocks. */
static int step(const char* what, ShimResult result) {
    printf("%s %d\n", what, (int)result);
    fflush(stdout);
    return result == ShimResult_Ok ? 0 : 1;
}

int main(int argc, char** argv) {
    GetConnectedDevices0Packet devices;
    WandDescriptions1Packet wands;
    WandPairingReply0Packet reply;
    char serial[OSTRIVEL_SERIAL_SIZE + 1] = "";
    char text[OSTRIVEL_TEXT_SIZE + 1];
    const char* flashPath = NULL;
    int pair = 0, failures = 0, i;
    int64_t integer = 0;
    double floating = 0;

    /* The path is consumed by the ++i, so it is never parsed as an option itself. A trailing
       --flash with no path falls through to the usage message and exit status 2, distinct from the
       1 of a failed step. */
    for (i = 1; i < argc; ++i) {
        if (strcmp(argv[i], "--pair") == 0) {
            pair = 1;
        } else if (strcmp(argv[i], "--flash") == 0 && i + 1 < argc) {
            flashPath = argv[++i];
        } else {
            fprintf(stderr, "usage: %s [--pair] [--flash PATH]\n", argv[0]);
            return 2;
        }
    }

    /* Nothing works before init, and nothing is sent. */
    printf("before init %d\n", (int)getConnectedDevices(&devices));

    /* Registered before init, because the connected flag is set only by onState and a state
       reported early would otherwise be missed. */
    setServiceStateCallback(onState);
    setConnectedDevicesCallback(onDevices);
    setIntegerSettingCallback(onInteger);
    setFloatingSettingCallback(onFloating);
    setStringSettingCallback(onString);
    failures += step("init", init());
    if (!waitFor(&connected, 1, 10)) {
        printf("not connected\n");
        return 1;
    }
    printf("connected\n");

    failures += step("devices", getConnectedDevices(&devices));
    for (i = 0; i < devices.count && i < OSTRIVEL_MAX_DEVICES; ++i) {
        printf("device %d %.32s\n", devices.devices[i].type, devices.devices[i].id);
        /* The first headset listed wins, since serial is empty only until one is copied. The id
           may fill its whole field, so the terminator is added by hand and strlen can then give
           the real length. */
        if (devices.devices[i].type == OstrivelDevice_Hmd && serial[0] == '\0') {
            memcpy(serial, devices.devices[i].id, OSTRIVEL_SERIAL_SIZE);
            serial[OSTRIVEL_SERIAL_SIZE] = '\0';
        }
    }
    failures += step("wands", getWands(&wands, serial, strlen(serial)));
    for (i = 0; i < wands.count && i < OSTRIVEL_MAX_WANDS; ++i) {
        const WandDescription1* wand = &wands.wands[i];
        printf("wand %u %.32s firmware %u.%u.%u board %u\n", (unsigned)wand->mappedId, wand->serial,
               (unsigned)wand->majorVersion, (unsigned)wand->minorVersion, (unsigned)wand->patchVersion,
               (unsigned)wand->pcbRevision);
    }
    /* A setting the service writes itself when its store is new: metres. */
    failures += step("ipd default", getFloatingSetting("hmd.params.ipd.default", 22, &floating));
    printf("ipd %g\n", floating);
    /* The result is printed but not added to the failures, so the refusal or acceptance of this
       32-character serial does not affect the exit status. */
    printf("long serial %d\n", (int)bootBootloader("0123456789abcdef0123456789abcdef", 32));

    /* Lengths leave out the terminator: "consumer.integer" is 16 characters. The values must match
       those the callbacks compare with, or the waits below time out. */
    failures += step("set integer", setIntegerSetting("consumer.integer", 16, 7));
    failures += step("set floating", setFloatingSetting("consumer.floating", 17, 0.5));
    failures += step("set string", setStringSetting("consumer.string", 15, "seven", 5));
    /* Each wait has its own ten seconds, so three silent notifications cost up to thirty. A
       notification that came before its wait is not lost, because its flag stays raised. */
    failures += step("integer changed", waitFor(&integerHeard, 1, 10) ? ShimResult_Ok : ShimResult_Error);
    failures += step("floating changed", waitFor(&floatingHeard, 1, 10) ? ShimResult_Ok : ShimResult_Error);
    failures += step("string changed", waitFor(&stringHeard, 1, 10) ? ShimResult_Ok : ShimResult_Error);
    failures += step("get integer", getIntegerSetting("consumer.integer", 16, &integer));
    failures += step("get floating", getFloatingSetting("consumer.floating", 17, &floating));
    failures += step("get string", getStringSetting("consumer.string", 15, text, sizeof text));
    printf("values %lld %g %s\n", (long long)integer, floating, text);
    /* Adds at most 1, however many of the three values differ. */
    failures += integer != 7 || floating != 0.5 || strcmp(text, "seven") != 0;

    if (pair) {
        failures += step("pair", pairWand(serial, strlen(serial), onPairing, &reply));
        /* A timeout also counts as a failure, since the status returned then is 0 or still in
           progress. */
        failures += waitForPairingEnd(120) != OstrivelPairing_Paired;
        failures += step("cancel pairing", cancelPairWand(serial, strlen(serial), &reply));
    }
    /* Tests the pointer, not the text, so an empty path still requests a flash. */
    if (flashPath) {
        /* Listed again because pairing may have added a wand since the first listing. The last
           entry is taken as the newest: with three wands, index 2. */
        failures += step("wands before flash", getWands(&wands, serial, strlen(serial)));
        if (wands.count > 0) {
            failures += step("flash",
                             flashWand(serial, strlen(serial), flashPath, strlen(flashPath),
                                       wands.wands[wands.count - 1].mappedId));
        } else {
            /* With no wand to flash, the step is reported as failed without calling the library. */
            failures += step("flash", ShimResult_TargetNotFound);
        }
    }

    printf("done %d\n", failures);
    return failures == 0 ? 0 : 1;
}
