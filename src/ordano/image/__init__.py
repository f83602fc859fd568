"""ordano.image"""
