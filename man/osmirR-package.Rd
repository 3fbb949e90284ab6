\name{osmirR-package}
\alias{osmirR-package}
\alias{osmirR}
\docType{package}
\title{Online support vector machine classifiers}
\description{
  The compiled core of \pkg{osmirR} trains two-class support vector
  classifiers with an online solver: it takes one example at a time, keeps
  a cache of kernel rows and can finish with a full optimisation. The
  trained model classifies new data.
}
\keyword{internal}
