# The note on values exactly equal across columns comes once a session, and
# nearly every sample of the package's own models carries such values: it
# is taken as given for the suite, and the tests of the note itself ask for
# it afresh.
assign("shown", TRUE, envir = Trellisk:::equal_note)
