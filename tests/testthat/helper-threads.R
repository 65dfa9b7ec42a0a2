# The library gives a parallel region no more threads than its work pays
# for, so that small problems never wait on a team. The tests' data are
# small: with no grain of work every region takes every thread asked for,
# and the tests of thread counts run real teams.
Sys.setenv(TRELLISK_THREAD_WORK = "0")
